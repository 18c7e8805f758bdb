// The strict JSON text parser and the scan that guards the other parsers' nesting.

#include "framework/json/text.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    auto const text = fuzz::text_of(data, size);
    bool const deep = json::nesting_exceeds(text);
    auto const value = json::parse_text(text);
    // What the parser takes never nests beyond the limit the scan enforces.
    FUZZ_CHECK(!value || !deep);
    return 0;
}

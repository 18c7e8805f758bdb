// What a second start sends the first: its command line and folder, then the deep link
// the first start finds in that command line.

#include "framework/json/utf8.hpp"
#include "framework/plugins/deep_link.hpp"
#include "fuzz/harness.hpp"
#include "src/records/shell_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    auto const text = fuzz::text_of(data, size);
    if (!json::is_valid_utf8(text))
        return 0;
    auto const payload = records::SingleInstancePayload::deserialize(text);
    if (!payload)
        return 0;
    auto const again = records::SingleInstancePayload::deserialize(payload->serialize());
    FUZZ_CHECK(again && *again == *payload);
    (void)framework::deep_link_from_args(payload->args, { "ombrix" });
    return 0;
}

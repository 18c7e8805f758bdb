// Bytes a child wrote to its console, in whatever encoding: the text is always UTF-8.

#include "framework/json/utf8.hpp"
#include "fuzz/harness.hpp"
#include "platform/console_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    auto const bytes = fuzz::text_of(data, size);
    FUZZ_CHECK(json::is_valid_utf8(platform::decode_console_bytes(bytes)));
    for (char const* encoding : { "UTF-8", "UTF-16LE", "UTF-16BE", "GB18030", "SHIFT_JIS" })
        FUZZ_CHECK(json::is_valid_utf8(platform::decode_bytes_as(bytes, encoding).value()));
    return 0;
}

// The token endpoint's reply: "content type\nbody". The body decodes by mark and charset,
// an error body is redacted, a JSON body is described and read as the token record.

#include "framework/json/reader.hpp"
#include "framework/json/text.hpp"
#include "framework/json/utf8.hpp"
#include "fuzz/harness.hpp"
#include "platform/body_text.hpp"
#include "src/records/auth_records.hpp"
#include "src/services/token_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    auto const [content_type, body] = fuzz::split_at(fuzz::text_of(data, size), '\n');
    auto const text = platform::decode_body_text(body, content_type);
    FUZZ_CHECK(json::is_valid_utf8(text));
    auto const redacted = services::redact_error_body(text);
    FUZZ_CHECK(json::is_valid_utf8(redacted));
    // As the exchange does: nesting is refused before a value is built.
    if (json::nesting_exceeds(text))
        return 0;
    auto const parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return 0;
    (void)services::describe_token_response_shape(parsed);
    (void)json::read<records::AuthTokenResponse>(parsed);
    if (parsed.is_object() && parsed.contains("data"))
        (void)json::read<records::AuthTokenResponse>(parsed["data"]);
    return 0;
}

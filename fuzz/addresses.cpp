// The small readers of addresses: our origin and its asset paths, the navigation rule,
// URL pieces, the API base setting and the catalogue's query joining.

#include "config/api_base.hpp"
#include "framework/webview/origin.hpp"
#include "fuzz/harness.hpp"
#include "platform/url.hpp"
#include "platform/http_client.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    auto const text = fuzz::text_of(data, size);
    (void)framework::is_app_origin(text);
    if (auto const path = framework::asset_path_from_uri(text))
        FUZZ_CHECK(path->starts_with('/'));
    (void)framework::navigation_decision(text, framework::Initiator::LinkClick);
    (void)framework::navigation_decision(text, framework::Initiator::Other);
    (void)platform::percent_decode(text, platform::BadEscape::keep);
    (void)platform::percent_decode(text, platform::BadEscape::fail);
    (void)platform::url_scheme(text);
    (void)platform::is_loopback_host(text);
    (void)platform::check_hop_url(text);
    // A URL a remote reply named passes only to a host that is not this one's.
    auto const named = platform::Url::named_by(platform::ReplyOrigin {}, std::string(text));
    if (auto const parts = platform::check_hop_url(named.text(), named.first()))
        FUZZ_CHECK(!parts->loopback && parts->scheme == "https");
    // The host a rule judged is the ASCII one the library connects to.
    if (auto const parts = platform::check_hop_url(text))
        FUZZ_CHECK(std::ranges::all_of(parts->host, [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    FUZZ_CHECK(platform::Url::restored(named.text(), named.origin_name()).first() == named.first());
    (void)platform::Url::restored(std::string(text), text);
    FUZZ_CHECK(config::api_origin(text).empty() == config::checked_api_base(text).empty());
    (void)platform::append_query(std::string(text), "os=linux&arch=x86_64");
    return 0;
}

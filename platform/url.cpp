#include "platform/url.hpp"

#include "platform/ascii.hpp"
#include "platform/hex.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ombrix::platform {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}

std::optional<std::string> percent_decode(std::string_view text, BadEscape bad)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            int const high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            int const low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
            if (bad == BadEscape::fail)
                return std::nullopt;
        }
        out += text[i];
    }
    return out;
}

std::optional<std::string> url_scheme(std::string_view url)
{
    auto const colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char const c = url[i];
        if (!(is_alpha(c) || (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'))))
            return std::nullopt;
    }
    return ascii_lower(url.substr(0, colon));
}

bool is_loopback_address(std::string_view text)
{
    std::string address(text);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    in_addr v4 {};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool is_loopback_host(std::string_view host)
{
    return host == "localhost" || is_loopback_address(host);
}

}

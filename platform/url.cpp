/*
 * Decodes percent escapes, extracts schemes and decides whether a host is this machine. The host
 * test strips one trailing dot and lowers the case, compares names, then leaves the rest to the
 * address test. That one tries IPv4 before IPv6 and brings IPv4 parts embedded in IPv6 back to the
 * same range check. It works on the text alone and resolves no names.
 */
#include "platform/url.hpp"

#include "platform/ascii.hpp"
#include "platform/hex.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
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
            // Both digits must lie inside the text, so a "%4" at its end is a bad escape. A kept
            // "%" is copied alone and the scan resumes right after it: "%%41" becomes "%A".
            // Decoded bytes are not scanned again: "%2541" becomes "%41".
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
        // The first character must be a letter, so "1a:x" has no scheme, while "C:/x" yields "c".
        if (!(is_alpha(c) || (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'))))
            return std::nullopt;
    }
    return ascii_lower(url.substr(0, colon));
}

namespace {

// 127.0.0.0/8, and 0.0.0.0/8, which a connection takes to this host.
bool is_local_ipv4(std::uint32_t host_order) { return (host_order >> 24) == 127 || (host_order >> 24) == 0; }

}

bool is_loopback_address(std::string_view text)
{
    std::string address(text);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    // inet_aton may accept an address followed by white space and other text, so white space is
    // refused beforehand.
    if (address.empty() || address.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    // inet_aton reads every form a resolver takes: "127.1", "0x7f.1", "2130706433", "0177.0.0.1".
    in_addr v4 {};
    // For example, "2130706433" is 0x7F000001, whose top byte is 127.
    if (address.find(':') == std::string::npos && inet_aton(address.c_str(), &v4) == 1)
        return is_local_ipv4(ntohl(v4.s_addr));
    in6_addr v6 {};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6))
        return true;
    // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) addresses reach their IPv4 part.
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
        std::uint32_t embedded = 0;
        // The IPv4 part is the last four of the sixteen bytes, in network order.
        std::memcpy(&embedded, v6.s6_addr + 12, sizeof embedded);
        return is_local_ipv4(ntohl(embedded));
    }
    return false;
}

bool is_loopback_host(std::string_view host)
{
    // A name given as fully qualified ends in a dot.
    if (host.ends_with('.') && !host.ends_with(".."))
        host.remove_suffix(1);
    auto const name = ascii_lower(host);
    // The resolver answers every name below "localhost" with a loopback address.
    return name == "localhost" || name.ends_with(".localhost") || is_loopback_address(name);
}

}

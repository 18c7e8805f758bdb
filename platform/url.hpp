#pragma once
// Small pieces of URL text shared by the asset scheme, the database location, deep links
// and the opener's scope.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// What a "%" not followed by two hexadecimal digits means.
enum class BadEscape { keep, fail };

// Replaces each "%XY" with its byte. A bad escape is kept as it stands or fails the whole
// text, as asked.
std::optional<std::string> percent_decode(std::string_view text, BadEscape bad);

// The scheme of "scheme:rest" in lower case: a letter, then letters, digits, "+", "-" or
// "."; it is case-insensitive. None when the text has no well-formed scheme.
std::optional<std::string> url_scheme(std::string_view url);

// An address a connection takes to this host, bare or in brackets: 127.0.0.0/8 and 0.0.0.0/8
// in any IPv4 form, ::1, ::, and IPv6 addresses that embed one of those IPv4 ones.
bool is_loopback_address(std::string_view text);

// "localhost", a name below it, or a loopback address: where plain http may go.
bool is_loopback_host(std::string_view host);

}

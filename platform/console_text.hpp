#pragma once
// Text a child wrote to its console streams, in whatever encoding it chose: Linux tools
// write UTF-8, but programs built for other systems write UTF-16 or the Chinese code page.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// Valid UTF-8 is taken unchanged (a byte-order mark stays part of it). Otherwise the
// leading bytes choose: EF BB BF, UTF-8 for the rest; FF FE or FE FF, UTF-16 little or
// big endian for the rest; anything else, GB18030 for all of it. What does not decode
// becomes U+FFFD: one per bad byte, or per bad unit in UTF-16.
std::string decode_console_bytes(std::string_view bytes);

// bytes in the iconv encoding named, each sequence that does not decode as U+FFFD (one per
// unit: two bytes for UTF-16, else one); none when iconv does not know the name.
std::optional<std::string> decode_bytes_as(std::string_view bytes, char const* encoding);

}

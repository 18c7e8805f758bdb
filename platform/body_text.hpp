#pragma once
// The text of an HTTP body: its bytes decoded as its byte-order mark or its Content-Type's
// charset says, beside the decoding of console text.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// A byte-order mark first, then the Content-Type's charset (a WHATWG label), then UTF-8;
// what does not decode becomes U+FFFD.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// The iconv name of a WHATWG encoding label (case and surrounding blanks ignored); none for
// a label the standard does not define.
std::optional<char const*> encoding_for_label(std::string_view label);

}

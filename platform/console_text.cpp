#include "platform/console_text.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <optional>

namespace ombrix::platform {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

class Converter {
public:
    explicit Converter(char const* from)
        : m_cd(::iconv_open("UTF-8", from))
    {
    }
    ~Converter()
    {
        if (m_cd != iconv_t(-1))
            ::iconv_close(m_cd);
    }
    Converter(Converter const&) = delete;
    Converter& operator=(Converter const&) = delete;

    bool ok() const { return m_cd != iconv_t(-1); }

    // Converts everything; a sequence that does not decode costs one unit of input and
    // yields U+FFFD.
    std::string convert(std::string_view input, std::size_t unit)
    {
        std::string out;
        char buffer[4096];
        auto* in = const_cast<char*>(input.data());
        std::size_t in_left = input.size();
        while (in_left > 0) {
            char* to = buffer;
            std::size_t to_left = sizeof buffer;
            auto const done = ::iconv(m_cd, &in, &in_left, &to, &to_left);
            int const error = errno;
            out.append(buffer, static_cast<std::size_t>(to - buffer));
            if (done != std::size_t(-1))
                continue;
            if (error == E2BIG)
                continue;
            // EILSEQ, or EINVAL for an incomplete sequence at the end.
            std::size_t const skip = std::min(unit, in_left);
            in += skip;
            in_left -= skip;
            out += replacement;
            ::iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t m_cd;
};

// UTF-8 as the rest of the system reads it: each byte that does not begin a well-formed
// sequence becomes U+FFFD.
std::string replace_bad_utf8(std::string_view input)
{
    std::string out;
    while (auto const fault = find_utf8_fault(input)) {
        out.append(input.substr(0, fault->index));
        out += replacement;
        input.remove_prefix(fault->index + 1);
    }
    out.append(input);
    return out;
}

std::optional<std::string> convert(char const* from, std::string_view input, std::size_t unit)
{
    // glibc's converter takes code points above U+10FFFF and the 5- and 6-byte forms as
    // UTF-8; our own validator decides instead.
    if (std::string_view(from) == "UTF-8")
        return replace_bad_utf8(input);
    Converter converter(from);
    if (!converter.ok())
        return std::nullopt;
    return converter.convert(input, unit);
}

bool starts_with(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
}

}

std::string decode_console_bytes(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    struct Mark {
        std::string_view bytes;
        char const* encoding;
        std::size_t unit;
    };
    static constexpr Mark marks[] = {
        { "\xEF\xBB\xBF", "UTF-8", 1 },
        { "\xFF\xFE", "UTF-16LE", 2 },
        { "\xFE\xFF", "UTF-16BE", 2 },
    };
    for (auto const& mark : marks) {
        if (starts_with(bytes, mark.bytes))
            return convert(mark.encoding, bytes.substr(mark.bytes.size()), mark.unit).value_or(std::string());
    }
    return convert("GB18030", bytes, 1).value_or(std::string());
}

std::optional<std::string> decode_bytes_as(std::string_view bytes, char const* encoding)
{
    std::string_view const name(encoding);
    std::size_t const unit = name.starts_with("UTF-16") ? 2 : 1;
    return convert(encoding, bytes, unit);
}

}

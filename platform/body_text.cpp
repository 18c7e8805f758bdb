/*
 * Turns the bytes of an HTTP body into UTF-8 text. decode_body_text settles on one encoding name,
 * from a byte-order mark, else from the charset that charset_of extracts and encoding_for_label
 * looks up, else the default, and decode_as then converts. The labels table ties the two steps
 * together: its second column holds exactly the names decode_as must handle, two of them without
 * iconv. A charset that is missing, malformed or unknown leads to the default and not to an error,
 * so the caller gets a string either way.
 */
#include "platform/body_text.hpp"

#include "platform/ascii.hpp"
#include "platform/console_text.hpp"

#include <algorithm>

namespace ombrix::platform {

namespace {

// One row of the table below. The lookup lowers the wanted label but not the row's, so a label
// written here with a capital would never match.
struct Label {
    std::string_view label;
    // Points to a string literal, so the pointer encoding_for_label returns stays valid for the
    // whole run and ends in the NUL that iconv_open needs.
    char const* encoding;
};

// The labels of the WHATWG Encoding Standard, each with the iconv name of its decoder.
// "replacement" and "x-user-defined" are decoded by hand.
constexpr Label labels[] = {
    { "unicode-1-1-utf-8", "UTF-8" }, { "unicode11utf8", "UTF-8" }, { "unicode20utf8", "UTF-8" }, { "utf-8", "UTF-8" },
    { "utf8", "UTF-8" }, { "x-unicode20utf8", "UTF-8" },
    { "866", "IBM866" }, { "cp866", "IBM866" }, { "csibm866", "IBM866" }, { "ibm866", "IBM866" },
    { "csisolatin2", "ISO-8859-2" }, { "iso-8859-2", "ISO-8859-2" }, { "iso-ir-101", "ISO-8859-2" },
    { "iso8859-2", "ISO-8859-2" }, { "iso88592", "ISO-8859-2" }, { "iso_8859-2", "ISO-8859-2" },
    { "iso_8859-2:1987", "ISO-8859-2" }, { "l2", "ISO-8859-2" }, { "latin2", "ISO-8859-2" },
    { "csisolatin3", "ISO-8859-3" }, { "iso-8859-3", "ISO-8859-3" }, { "iso-ir-109", "ISO-8859-3" },
    { "iso8859-3", "ISO-8859-3" }, { "iso88593", "ISO-8859-3" }, { "iso_8859-3", "ISO-8859-3" },
    { "iso_8859-3:1988", "ISO-8859-3" }, { "l3", "ISO-8859-3" }, { "latin3", "ISO-8859-3" },
    { "csisolatin4", "ISO-8859-4" }, { "iso-8859-4", "ISO-8859-4" }, { "iso-ir-110", "ISO-8859-4" },
    { "iso8859-4", "ISO-8859-4" }, { "iso88594", "ISO-8859-4" }, { "iso_8859-4", "ISO-8859-4" },
    { "iso_8859-4:1988", "ISO-8859-4" }, { "l4", "ISO-8859-4" }, { "latin4", "ISO-8859-4" },
    { "csisolatincyrillic", "ISO-8859-5" }, { "cyrillic", "ISO-8859-5" }, { "iso-8859-5", "ISO-8859-5" },
    { "iso-ir-144", "ISO-8859-5" }, { "iso8859-5", "ISO-8859-5" }, { "iso88595", "ISO-8859-5" },
    { "iso_8859-5", "ISO-8859-5" }, { "iso_8859-5:1988", "ISO-8859-5" },
    { "arabic", "ISO-8859-6" }, { "asmo-708", "ISO-8859-6" }, { "csiso88596e", "ISO-8859-6" },
    { "csiso88596i", "ISO-8859-6" }, { "csisolatinarabic", "ISO-8859-6" }, { "ecma-114", "ISO-8859-6" },
    { "iso-8859-6", "ISO-8859-6" }, { "iso-8859-6-e", "ISO-8859-6" }, { "iso-8859-6-i", "ISO-8859-6" },
    { "iso-ir-127", "ISO-8859-6" }, { "iso8859-6", "ISO-8859-6" }, { "iso88596", "ISO-8859-6" },
    { "iso_8859-6", "ISO-8859-6" }, { "iso_8859-6:1987", "ISO-8859-6" },
    { "csisolatingreek", "ISO-8859-7" }, { "ecma-118", "ISO-8859-7" }, { "elot_928", "ISO-8859-7" },
    { "greek", "ISO-8859-7" }, { "greek8", "ISO-8859-7" }, { "iso-8859-7", "ISO-8859-7" },
    { "iso-ir-126", "ISO-8859-7" }, { "iso8859-7", "ISO-8859-7" }, { "iso88597", "ISO-8859-7" },
    { "iso_8859-7", "ISO-8859-7" }, { "iso_8859-7:1987", "ISO-8859-7" }, { "sun_eu_greek", "ISO-8859-7" },
    { "csiso88598e", "ISO-8859-8" }, { "csisolatinhebrew", "ISO-8859-8" }, { "hebrew", "ISO-8859-8" },
    { "iso-8859-8", "ISO-8859-8" }, { "iso-8859-8-e", "ISO-8859-8" }, { "iso-ir-138", "ISO-8859-8" },
    { "iso8859-8", "ISO-8859-8" }, { "iso88598", "ISO-8859-8" }, { "iso_8859-8", "ISO-8859-8" },
    { "iso_8859-8:1988", "ISO-8859-8" }, { "visual", "ISO-8859-8" },
    { "csiso88598i", "ISO-8859-8" }, { "iso-8859-8-i", "ISO-8859-8" }, { "logical", "ISO-8859-8" },
    { "csisolatin6", "ISO-8859-10" }, { "iso-8859-10", "ISO-8859-10" }, { "iso-ir-157", "ISO-8859-10" },
    { "iso8859-10", "ISO-8859-10" }, { "iso885910", "ISO-8859-10" }, { "l6", "ISO-8859-10" }, { "latin6", "ISO-8859-10" },
    { "iso-8859-13", "ISO-8859-13" }, { "iso8859-13", "ISO-8859-13" }, { "iso885913", "ISO-8859-13" },
    { "iso-8859-14", "ISO-8859-14" }, { "iso8859-14", "ISO-8859-14" }, { "iso885914", "ISO-8859-14" },
    { "csisolatin9", "ISO-8859-15" }, { "iso-8859-15", "ISO-8859-15" }, { "iso8859-15", "ISO-8859-15" },
    { "iso885915", "ISO-8859-15" }, { "iso_8859-15", "ISO-8859-15" }, { "l9", "ISO-8859-15" },
    { "iso-8859-16", "ISO-8859-16" },
    { "cskoi8r", "KOI8-R" }, { "koi", "KOI8-R" }, { "koi8", "KOI8-R" }, { "koi8-r", "KOI8-R" }, { "koi8_r", "KOI8-R" },
    { "koi8-ru", "KOI8-U" }, { "koi8-u", "KOI8-U" },
    { "csmacintosh", "MACINTOSH" }, { "mac", "MACINTOSH" }, { "macintosh", "MACINTOSH" }, { "x-mac-roman", "MACINTOSH" },
    { "dos-874", "CP874" }, { "iso-8859-11", "CP874" }, { "iso8859-11", "CP874" }, { "iso885911", "CP874" },
    { "tis-620", "CP874" }, { "windows-874", "CP874" },
    { "cp1250", "CP1250" }, { "windows-1250", "CP1250" }, { "x-cp1250", "CP1250" },
    { "cp1251", "CP1251" }, { "windows-1251", "CP1251" }, { "x-cp1251", "CP1251" },
    { "ansi_x3.4-1968", "CP1252" }, { "ascii", "CP1252" }, { "cp1252", "CP1252" }, { "cp819", "CP1252" },
    { "csisolatin1", "CP1252" }, { "ibm819", "CP1252" }, { "iso-8859-1", "CP1252" }, { "iso-ir-100", "CP1252" },
    { "iso8859-1", "CP1252" }, { "iso88591", "CP1252" }, { "iso_8859-1", "CP1252" }, { "iso_8859-1:1987", "CP1252" },
    { "l1", "CP1252" }, { "latin1", "CP1252" }, { "us-ascii", "CP1252" }, { "windows-1252", "CP1252" },
    { "x-cp1252", "CP1252" },
    { "cp1253", "CP1253" }, { "windows-1253", "CP1253" }, { "x-cp1253", "CP1253" },
    { "cp1254", "CP1254" }, { "csisolatin5", "CP1254" }, { "iso-8859-9", "CP1254" }, { "iso-ir-148", "CP1254" },
    { "iso8859-9", "CP1254" }, { "iso88599", "CP1254" }, { "iso_8859-9", "CP1254" }, { "iso_8859-9:1989", "CP1254" },
    { "l5", "CP1254" }, { "latin5", "CP1254" }, { "windows-1254", "CP1254" }, { "x-cp1254", "CP1254" },
    { "cp1255", "CP1255" }, { "windows-1255", "CP1255" }, { "x-cp1255", "CP1255" },
    { "cp1256", "CP1256" }, { "windows-1256", "CP1256" }, { "x-cp1256", "CP1256" },
    { "cp1257", "CP1257" }, { "windows-1257", "CP1257" }, { "x-cp1257", "CP1257" },
    { "cp1258", "CP1258" }, { "windows-1258", "CP1258" }, { "x-cp1258", "CP1258" },
    { "x-mac-cyrillic", "MAC-CYRILLIC" }, { "x-mac-ukrainian", "MAC-CYRILLIC" },
    { "chinese", "GB18030" }, { "csgb2312", "GB18030" }, { "csiso58gb231280", "GB18030" }, { "gb2312", "GB18030" },
    { "gb_2312", "GB18030" }, { "gb_2312-80", "GB18030" }, { "gbk", "GB18030" }, { "iso-ir-58", "GB18030" },
    { "x-gbk", "GB18030" }, { "gb18030", "GB18030" },
    { "big5", "BIG5-HKSCS" }, { "big5-hkscs", "BIG5-HKSCS" }, { "cn-big5", "BIG5-HKSCS" }, { "csbig5", "BIG5-HKSCS" },
    { "x-x-big5", "BIG5-HKSCS" },
    { "cseucpkdfmtjapanese", "EUC-JP" }, { "euc-jp", "EUC-JP" }, { "x-euc-jp", "EUC-JP" },
    { "csiso2022jp", "ISO-2022-JP" }, { "iso-2022-jp", "ISO-2022-JP" },
    { "csshiftjis", "CP932" }, { "ms932", "CP932" }, { "ms_kanji", "CP932" }, { "shift-jis", "CP932" },
    { "shift_jis", "CP932" }, { "sjis", "CP932" }, { "windows-31j", "CP932" }, { "x-sjis", "CP932" },
    { "cseuckr", "CP949" }, { "csksc56011987", "CP949" }, { "euc-kr", "CP949" }, { "iso-ir-149", "CP949" },
    { "korean", "CP949" }, { "ks_c_5601-1987", "CP949" }, { "ks_c_5601-1989", "CP949" }, { "ksc5601", "CP949" },
    { "ksc_5601", "CP949" }, { "windows-949", "CP949" },
    { "csiso2022kr", "replacement" }, { "hz-gb-2312", "replacement" }, { "iso-2022-cn", "replacement" },
    { "iso-2022-cn-ext", "replacement" }, { "iso-2022-kr", "replacement" }, { "replacement", "replacement" },
    { "unicodefffe", "UTF-16BE" }, { "utf-16be", "UTF-16BE" },
    { "csunicode", "UTF-16LE" }, { "iso-10646-ucs-2", "UTF-16LE" }, { "ucs-2", "UTF-16LE" }, { "unicode", "UTF-16LE" },
    { "unicode-1-1", "UTF-16LE" }, { "unicodefeff", "UTF-16LE" }, { "utf-16", "UTF-16LE" }, { "utf-16le", "UTF-16LE" },
    { "x-user-defined", "x-user-defined" },
};

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_http_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only moves the bounds of the view: nothing is copied, and the result lives no longer than the
// text behind it. Text made of blanks alone comes back empty.
std::string_view strip(std::string_view text)
{
    while (!text.empty() && is_http_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_http_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The characters of an HTTP token. Slash, semicolon, equals sign, quote and blanks are not among
// them, so "text/html/x" is no media type: its part after the first slash holds another slash.
bool is_token_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    // all_of is true for an empty range, so without the first test "/html" would pass as a media
    // type.
    return !text.empty() && std::ranges::all_of(text, is_token_char);
}

// The charset parameter of a media type, or none when the text is no media type.
std::optional<std::string> charset_of(std::string_view content_type)
{
    // A single control byte other than tab, or a byte above 0x7E, voids the whole value, even when
    // it stands in a parameter that is not the charset.
    if (std::ranges::any_of(content_type, [](unsigned char c) { return c < 0x20 ? c != '\t' : c > 0x7e; }))
        return std::nullopt;
    auto const semicolon = content_type.find(';');
    // Without a semicolon the count is npos, which takes the whole text.
    auto const essence = strip(content_type.substr(0, semicolon));
    auto const slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
        return std::nullopt;
    // The npos case is kept apart because npos + 1 wraps to 0, which would offer the media type
    // itself as the first parameter.
    auto rest = semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon + 1);
    while (!rest.empty()) {
        auto const end = rest.find(';');
        auto parameter = strip(rest.substr(0, end));
        // Moves on before the parameter is looked at, so that each continue below goes to the next
        // one and the loop ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto const equals = parameter.find('=');
        if (equals == std::string_view::npos)
            continue;
        // Parameter names ignore case: in "text/html; Charset=GBK" the name lowers to "charset"
        // and "GBK" is returned as spelled; encoding_for_label lowers it later.
        if (ascii_lower(strip(parameter.substr(0, equals))) != "charset")
            continue;
        auto value = strip(parameter.substr(equals + 1));
        // The size test keeps a lone quote, which is both first and last character, from counting
        // as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // The first charset decides, even when it is empty or names no known label; later ones are
        // not looked at.
        return std::string(value);
    }
    return std::nullopt;
}

std::string decode_user_defined(std::string_view bytes)
{
    std::string out;
    // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative, pass the
    // ASCII test and be copied raw, which is not valid UTF-8.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        // Bytes 0x80 to 0xFF become U+F780 to U+F7FF, which always take three bytes in UTF-8. Byte
        // 0x80 gives U+F780, written EF 9E 80; byte 0xFF gives U+F7FF, written EF 9F BF.
        char32_t const point = 0xF780 + (c - 0x80);
        out += char(0xE0 | (point >> 12));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
    return out;
}

std::string decode_as(std::string_view bytes, char const* encoding)
{
    std::string_view const name(encoding);
    // Such a body is not decoded at all: whatever its length it becomes one U+FFFD, and an empty
    // one stays empty.
    if (name == "replacement")
        return bytes.empty() ? std::string() : std::string(replacement_character);
    if (name == "x-user-defined")
        return decode_user_defined(bytes);
    // No value means that iconv does not know the name, and the text is then empty. This cannot
    // happen for UTF-8, which decode_bytes_as checks without opening iconv.
    return decode_bytes_as(bytes, encoding).value_or(std::string());
}

}

// Searches the table from the top for an exact match after trimming and lowering: " Latin1 "
// becomes "latin1" and gives CP1252.
std::optional<char const*> encoding_for_label(std::string_view label)
{
    auto const wanted = ascii_lower(strip(label));
    for (auto const& entry : labels)
        if (entry.label == wanted)
            return entry.encoding;
    return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type)
{
    struct Mark {
        std::string_view bytes;
        char const* encoding;
    };
    // The first bytes differ, so at most one mark fits a body and their order is free. Each length
    // is measured up to the literal's NUL, so a mark containing a zero byte would be cut short
    // here.
    static constexpr Mark marks[] = {
        { "\xEF\xBB\xBF", "UTF-8" },
        { "\xFF\xFE", "UTF-16LE" },
        { "\xFE\xFF", "UTF-16BE" },
    };
    // A mark overrules the Content-Type and is dropped from the text: FF FE 41 00 gives "A" even
    // under charset=gbk.
    for (auto const& mark : marks)
        if (bytes.starts_with(mark.bytes))
            return decode_as(bytes.substr(mark.bytes.size()), mark.encoding);
    // Stays in force unless each of the three steps below succeeds.
    char const* encoding = "UTF-8";
    if (content_type)
        if (auto charset = charset_of(*content_type))
            if (auto found = encoding_for_label(*charset))
                encoding = *found;
    return decode_as(bytes, encoding);
}

}

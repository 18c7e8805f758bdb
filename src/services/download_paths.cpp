/*
 * Chooses and creates the download folder, and reduces outside texts to single ASCII path
 * components. download_dir prefers the user's data folder and otherwise falls back to a checked
 * folder under the shared temporary one. The naming functions build on each other: sanitize_name
 * replaces characters, using sequence_length to find where they end, and keyed_dir_name adds a
 * hash to its result.
 */
#include "src/services/download_paths.hpp"

#include "platform/paths.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

// Explicit ranges keep the answer independent of the locale.
bool is_name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Length of the UTF-8 sequence at text[i], or 1 for a byte that starts none.
std::size_t sequence_length(std::string_view text, std::size_t i)
{
    auto const lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms. min is the smallest
    // code point that needs this length.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, min = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, min = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, min = 0x10000;
    else
        return 1;
    if (i + length > text.size())
        return 1;
    // The shift keeps the payload bits of the lead: 1F for two bytes, 0F for three, 07 for four.
    // C3 A9 gives 3, then 3 * 64 + 29 hex = E9, so the length is 2.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto const next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 1;
        code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms such as E0 80 80, values past the Unicode range, and surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 1;
    return length;
}

// The temporary folder is shared with other users: use our own folder in it only when
// nobody else owns or can write it.
Result<fs::path> private_temp_base()
{
    auto const base = platform::temp_dir() / fmt::format("ombrix-{}", ::getuid());
    // An existing entry is accepted here, whoever made it; the checks below decide whether it may
    // be used.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(from_errno(base.string(), errno));
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link fails the directory test even if it
    // points to a folder.
    if (::lstat(base.c_str(), &info) != 0)
        return std::unexpected(from_errno(base.string(), errno));
    // 022 covers the write bits of group and others: 0755 passes, 0775 is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 022) != 0)
        return make_error(Code::denied, fmt::format("{} is not a private folder of this user", base.string()));
    return base;
}

}

Result<fs::path> download_dir(std::string_view sub_folder)
{
    fs::path base;
    if (auto data = platform::local_data_dir())
        base = *data / "ombrix";
    else
        base = TRY(private_temp_base());
    // sub_folder must be relative, since an absolute path would replace base.
    auto folder = base / fs::path(std::string(sub_folder));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(from_error_code(folder.string(), error));
    return folder;
}

// The result points into url and must not outlive its text.
std::string_view url_file_name(std::string_view url)
{
    if (auto const slash = url.rfind('/'); slash != std::string_view::npos)
        url.remove_prefix(slash + 1);
    return url.substr(0, url.find('?'));
}

std::string sanitize_name(std::string_view text, std::string_view fallback)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (is_name_char(c)) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '_';
            // A valid sequence is skipped as one character, a malformed one byte by byte: "my
            // é.zip" becomes "my__.zip".
            i += c < 0x80 ? 1 : sequence_length(text, i);
        }
    }
    // Dots are allowed characters, so these two special names get through the loop unchanged.
    if (out.empty() || out == "." || out == "..")
        return std::string(fallback);
    return out;
}

std::string keyed_dir_name(std::string_view key)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The raw key is hashed, not the sanitised name: "a b" and "a_b" share the name "a_b" but get
    // different digests.
    SHA256(reinterpret_cast<unsigned char const*>(key.data()), key.size(), digest);
    // The sanitised name is ASCII, so 100 characters are 100 bytes.
    auto name = sanitize_dir_name(key).substr(0, 100);
    name += '-';
    // Eight bytes at two digits each, leading zeros kept, so the whole name has at most 100 + 1 +
    // 16 = 117 characters.
    for (int i = 0; i < 8; ++i)
        name += fmt::format("{:02x}", digest[i]);
    return name;
}

}

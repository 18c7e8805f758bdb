/*
 * Turns the text of a machine id file into a GUID-shaped identifier bound to one application. The
 * file is read whole and trimmed, its 32 hexadecimal digits become a 16-byte key, and the first 16
 * bytes of the keyed digest are formatted as the result. The same machine id and app_id give the
 * same text each time.
 */
#include "platform/machine_id.hpp"

#include "platform/fd.hpp"
#include "platform/hex.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

namespace ombrix::platform {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}


}

Result<std::string> app_specific_machine_id(std::filesystem::path const& path, Id128 const& app_id)
{
    // Plain reads: a stream's failure leaves errno unspecified.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::unexpected(from_errno(fmt::format("open {}", path.string()), errno));
    std::string text;
    char buffer[256];
    for (;;) {
        auto const got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(from_errno(fmt::format("read {}", path.string()), errno));
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    auto const first = text.find_first_not_of(" \t\n\r\v\f");
    // This is a success with empty text, so callers must check for it before using the result as
    // an identifier.
    if (first == std::string::npos)
        return std::string();
    auto last = text.size();
    // The character at first is not white space, so this stops before raw could become empty.
    while (last > first && is_space(text[last - 1]))
        --last;
    std::string_view const raw(text.data() + first, last - first);

    Id128 machine {};
    // Checked before the loop, which reads raw up to index 31.
    if (raw.size() != 32)
        return make_error(Code::invalid_argument, fmt::format("{}: not a 128-bit hexadecimal machine id", path.string()));
    for (std::size_t i = 0; i < 16; ++i) {
        int const high = hex_value(raw[2 * i]), low = hex_value(raw[2 * i + 1]);
        if (high < 0 || low < 0)
            return make_error(Code::invalid_argument, fmt::format("{}: not a 128-bit hexadecimal machine id", path.string()));
        // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
        machine[i] = static_cast<std::uint8_t>(high * 16 + low);
    }

    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!HMAC(EVP_sha256(), machine.data(), int(machine.size()), app_id.data(), app_id.size(), digest, &digest_size))
        return make_error(Code::internal, "HMAC-SHA256 failed");
    // RFC 4122 version 4, variant 1: the id reads like any other random GUID.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF.
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    std::string id;
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += fmt::format("{:02x}", digest[i]);
    }
    return id;
}

}

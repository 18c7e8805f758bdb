#pragma once
// A minisign key pair made at test time with Debian's minisign, and signatures made by it.

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <stdexcept>
#include <string>

namespace ombrix::tests {

inline std::string base64(std::string_view bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

enum class SignatureForm { prehashed, legacy };

class MinisignKey {
public:
    MinisignKey()
    {
        run(fmt::format("minisign -G -W -p '{}' -s '{}'", pub().string(), secret().string()));
    }

    std::filesystem::path pub() const { return m_dir / "key.pub"; }
    std::filesystem::path secret() const { return m_dir / "key.sec"; }
    // The public-key file's text, and its Base64 (the updater's pubkey setting).
    std::string public_text() const { return read_bytes(pub()); }
    std::string public_base64() const { return base64(public_text()); }

    // The text of the signature file for file.
    std::string sign(std::filesystem::path const& file, SignatureForm form = SignatureForm::prehashed,
        std::string const& trusted = "") const
    {
        auto const out = m_dir / "last.minisig";
        run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' {}", form == SignatureForm::legacy ? "-l" : "",
            secret().string(), file.string(), out.string(), trusted.empty() ? "" : "-t '" + trusted + "'"));
        return read_bytes(out);
    }

    // The signature of an update package: its trusted comment names the product, the
    // system, the architecture of this build and the package's version, as the updater requires.
    std::string sign_package(std::filesystem::path const& file, std::string const& version,
        SignatureForm form = SignatureForm::prehashed) const
    {
        return sign(file, form, package_comment(version));
    }

    static std::string package_comment(std::string const& version)
    {
#if defined(__aarch64__)
        std::string const arch = "aarch64";
#else
        std::string const arch = "x86_64";
#endif
        return "file:ombrix\tos:linux\tarch:" + arch + "\tversion:" + version;
    }

private:
    static void run(std::string const& command)
    {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }
    TempDir m_dir;
};

}

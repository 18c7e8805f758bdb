#pragma once
// A self-signed TLS certificate made at test time with Debian's openssl.

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>

namespace ombrix::tests {

// A certificate for the names and addresses of san ("DNS:a,IP:b") in folder, as cert.pem and
// key.pem; the certificate is its own trust anchor.
inline bool make_certificate(std::filesystem::path const& folder, std::string const& san)
{
    auto const command = fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                     "-subj /CN=ombrix-test -addext 'subjectAltName={}' -keyout '{}' -out '{}' >/dev/null 2>&1",
        san, (folder / "key.pem").string(), (folder / "cert.pem").string());
    return std::system(command.c_str()) == 0;
}

}

#pragma once
// Minisign signatures, checked with Ed25519: the legacy form signs the file itself, the
// prehashed form its BLAKE2b-512 digest. The trusted comment is bound to the signature by
// a second (global) signature, so it cannot be changed either.

#include "platform/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::framework {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct MinisignSignature {
    bool prehashed { false };
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// The text of a public-key file (an untrusted comment line, then the key line), or the key
// line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global
// signature, one a line.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The version a package's signature names: the "version:" field of its trusted comment,
// whose fields are separated by tabs ("file:ombrix\tversion:0.1.8"); none without a non-empty one.
std::optional<std::string> signed_version(MinisignSignature const& signature);

// Standard Base64, the form the updater's settings and release descriptions carry.
Result<std::string> decode_base64(std::string_view text);

Result<void> verify_minisign(std::span<std::uint8_t const> data, MinisignSignature const& signature, MinisignPublicKey const& key);
// Reads the file from the disk through a read-only mapping: it is never copied into memory.
Result<void> verify_minisign_file(std::filesystem::path const& file, MinisignSignature const& signature, MinisignPublicKey const& key);

}

#pragma once
// Minisign signatures, checked with Ed25519: the legacy form signs the file itself, the
// prehashed form its BLAKE2b-512 digest. The trusted comment is bound to the signature by
// a second (global) signature, so it cannot be changed either.

#include "platform/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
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

// The fields of a trusted comment: "key:value" parts separated by tabs
// ("file:ombrix\tos:linux\tarch:x86_64\tversion:0.1.8"). A part without a ":" is no field;
// a key given twice makes the comment unreadable: which one was meant cannot be told.
Result<std::map<std::string, std::string, std::less<>>> trusted_comment_fields(std::string_view comment);

// Standard Base64, the form the updater's settings and release descriptions carry.
Result<std::string> decode_base64(std::string_view text);

// The trusted comment alone: made with this key and unchanged. It needs no byte of the
// file, so what the comment names can be checked before the file is fetched.
Result<void> verify_trusted_comment(MinisignSignature const& signature, MinisignPublicKey const& key);

Result<void> verify_minisign(std::span<std::uint8_t const> data, MinisignSignature const& signature, MinisignPublicKey const& key);
// Reads the file from the disk through a read-only mapping: it is never copied into memory.
Result<void> verify_minisign_file(std::filesystem::path const& file, MinisignSignature const& signature, MinisignPublicKey const& key);
// The same through an open descriptor of a regular file; shown names it in messages.
Result<void> verify_minisign_fd(int fd, std::string_view shown, MinisignSignature const& signature, MinisignPublicKey const& key);

}

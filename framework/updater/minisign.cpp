/*
 * Parses minisign keys and signatures and checks data, files or the trusted comment alone against
 * them. Text goes through strict Base64 decoding into fixed-size arrays, and the verify functions
 * then work on those arrays. Each public verify function makes sure libsodium has started before
 * the shared checks run. The file variants map the file and pass its bytes to the same in-memory
 * check, so both accept exactly the same signatures.
 */
#include "framework/updater/minisign.hpp"

#include "platform/fd.hpp"
#include "platform/lines.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ombrix::framework {

namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view untrusted_prefix = "untrusted comment: ";

std::unexpected<Error> invalid(std::string message) { return make_error(Code::invalid_argument, std::move(message)); }

bool sodium_ready()
{
    // sodium_init gives 0 on the first success and 1 when it was already initialised, so only a
    // negative result is a failure. The static runs it once, even with several threads arriving
    // together.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

// Insists on the exact decoded length, which is what keeps the fixed offsets used by the parsers
// in range. The error carries no text because both parsers answer with their own.
Result<std::string> decode_sized(std::string_view base64, std::size_t size)
{
    auto bytes = decode_base64(base64);
    if (!bytes || bytes->size() != size)
        return make_error(Code::invalid_argument, "");
    return bytes;
}

// Copies exactly N bytes whatever the length of the source, so the caller must pass at least N.
template<std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from)
{
    std::memcpy(to.data(), from.data(), N);
}

}

Result<std::string> decode_base64(std::string_view text)
{
    if (!sodium_ready())
        return make_error(Code::internal, "the signature library did not start");
    // An upper bound on the decoded size, cut to the real length below: 56 characters give room
    // for 45 bytes, of which a public key fills 42.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    // With an end pointer given, libsodium stops at the first character outside the alphabet and
    // still reports success. Comparing end with the end of the text is what rejects trailing
    // characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
            &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return invalid("invalid base64 text");
    bytes.resize(length);
    return bytes;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text)
{
    auto lines = platform::split_lines(text, platform::BlankLines::drop);
    // The comment line is optional and nothing vouches for it, so it is dropped unread.
    if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix))
        lines.erase(lines.begin());
    if (lines.size() != 1)
        return invalid("the public key is not a minisign public key");
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 public key, which gives the
    // offsets 2 and 10 below.
    auto bytes = decode_sized(lines[0], 42);
    if (!bytes || bytes->substr(0, 2) != "Ed")
        return invalid("the public key is not a minisign public key");
    MinisignPublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text)
{
    auto const lines = platform::split_lines(text, platform::BlankLines::drop);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return invalid("the signature is not a minisign signature");
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The global signature is the
    // bare 64 bytes.
    auto bytes = decode_sized(lines[1], 74);
    auto global = decode_sized(lines[3], 64);
    if (!bytes || !global)
        return invalid("the signature is not a minisign signature");
    auto const algorithm = bytes->substr(0, 2);
    // The case of the second letter matters: "Ed" signs the data itself, "ED" its digest.
    if (algorithm != "Ed" && algorithm != "ED")
        return invalid("the signature uses an unknown algorithm");
    MinisignSignature signature;
    signature.prehashed = algorithm == "ED";
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    // The prefix is cut off because the global signature covers only the text after it; keeping it
    // would make check_comment fail.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    copy_into(signature.global_signature, *global);
    return signature;
}

namespace {

Result<void> check_comment(MinisignSignature const& signature, MinisignPublicKey const& key)
{
    // The id is only a label that gives a clearer message for the wrong key. The Ed25519 check
    // below is what proves the key.
    if (signature.key_id != key.key_id)
        return make_error(Code::denied, "the signature was made with another key");
    // The global signature covers the 64 signature bytes followed directly by the comment, so a
    // 20-byte comment makes an 84-byte message. This order ties the comment to that one signature.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return make_error(Code::denied, "the trusted comment of the signature was changed");
    return {};
}

// Takes the message as it was signed, either the data or its digest, and succeeds only if both the
// main and the global signature hold.
Result<void> check_signed(std::span<std::uint8_t const> message, MinisignSignature const& signature, MinisignPublicKey const& key)
{
    if (signature.key_id != key.key_id)
        return make_error(Code::denied, "the signature was made with another key");
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return make_error(Code::denied, "the signature does not match the file");
    return check_comment(signature, key);
}

}

Result<void> verify_trusted_comment(MinisignSignature const& signature, MinisignPublicKey const& key)
{
    if (!sodium_ready())
        return make_error(Code::internal, "the signature library did not start");
    return check_comment(signature, key);
}

Result<void> verify_minisign(std::span<std::uint8_t const> data, MinisignSignature const& signature, MinisignPublicKey const& key)
{
    if (!sodium_ready())
        return make_error(Code::internal, "the signature library did not start");
    if (!signature.prehashed)
        return check_signed(data, signature, key);
    // 64 bytes, the full BLAKE2b-512 length, hashed without a key. A shorter digest would be a
    // different hash, not a prefix of this one, and no signature would match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    return check_signed(digest, signature, key);
}

namespace {

// A read-only view of a file's bytes, paged in from the disk as they are read, so that a
// large package is never copied into memory.
class MappedFile {
public:
    static Result<MappedFile> open(int fd, std::string_view shown)
    {
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            return std::unexpected(from_errno(fmt::format("stat {}", shown), errno));
        // Only a regular file has an st_size that gives the length of its contents, which the
        // mapping relies on.
        if (!S_ISREG(info.st_mode))
            return make_error(Code::invalid_argument, fmt::format("{} is not a regular file", shown));
        MappedFile mapped;
        mapped.m_size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file becomes an empty view and is still put
        // through the signature check.
        if (mapped.m_size == 0)
            return mapped;
        void* bytes = ::mmap(nullptr, mapped.m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (bytes == MAP_FAILED)
            return std::unexpected(from_errno(fmt::format("mmap {}", shown), errno));
        ::madvise(bytes, mapped.m_size, MADV_SEQUENTIAL);
        mapped.m_bytes = static_cast<std::uint8_t const*>(bytes);
        return mapped;
    }

    // Leaves the source with a null pointer, so that the mapping is released once, by the last
    // owner.
    MappedFile(MappedFile&& other) noexcept
        : m_bytes(std::exchange(other.m_bytes, nullptr))
        , m_size(std::exchange(other.m_size, 0))
    {
    }
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile()
    {
        if (m_bytes)
            ::munmap(const_cast<std::uint8_t*>(m_bytes), m_size);
    }

    std::span<std::uint8_t const> bytes() const { return { m_bytes, m_bytes ? m_size : 0 }; }

private:
    MappedFile() = default;
    std::uint8_t const* m_bytes { nullptr };
    std::size_t m_size { 0 };
};

}

Result<void> verify_minisign_fd(int fd, std::string_view shown, MinisignSignature const& signature, MinisignPublicKey const& key)
{
    if (!sodium_ready())
        return make_error(Code::internal, "the signature library did not start");
    // The mapping must stay alive until the check returns, since bytes() only points into it. The
    // descriptor is borrowed and stays open for the caller.
    auto const mapped = TRY(MappedFile::open(fd, shown));
    // Ed25519 over the whole file for the legacy form, over its BLAKE2b-512 digest for the
    // prehashed one; either way the bytes are read from the mapping, never copied.
    return verify_minisign(mapped.bytes(), signature, key);
}

Result<void> verify_minisign_file(std::filesystem::path const& file, MinisignSignature const& signature, MinisignPublicKey const& key)
{
    // Non-blocking: a FIFO at the path fails the check instead of waiting for a writer.
    platform::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return std::unexpected(from_errno("open " + file.string(), errno));
    return verify_minisign_fd(fd.get(), file.string(), signature, key);
}

// Walks the comment tab by tab. "file:ombrix\tos:linux" gives file = ombrix and os = linux; an
// empty comment gives an empty map. This only splits text, so the signature has to be verified
// separately before the fields are relied on.
Result<std::map<std::string, std::string, std::less<>>> trusted_comment_fields(std::string_view comment)
{
    std::map<std::string, std::string, std::less<>> fields;
    while (true) {
        auto const tab = comment.find('\t');
        auto const part = comment.substr(0, tab);
        // Only the first colon separates, so "a:b:c" is the field a with the value "b:c".
        if (auto const colon = part.find(':'); colon != std::string_view::npos) {
            // emplace leaves an existing entry alone and returns its position, which supplies the
            // name for the message.
            auto const [at, added] = fields.emplace(std::string(part.substr(0, colon)), std::string(part.substr(colon + 1)));
            if (!added)
                return make_error(Code::denied, fmt::format("the trusted comment names {} twice", at->first));
        }
        // Without a further tab, part was the whole remainder, so this was the last field.
        if (tab == std::string_view::npos)
            return fields;
        comment.remove_prefix(tab + 1);
    }
}

}

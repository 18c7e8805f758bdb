// The updater's signature check: "public key\0signature file\0signed data".

#include "framework/updater/minisign.hpp"
#include "fuzz/harness.hpp"

// Splits the input at NULs into key, signature and signed text, parses the first two on their own,
// and reaches the two verifying calls only when both parsed. The verdicts are dropped, since a
// refusal is an ordinary outcome here.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    auto const [key_text, after_key] = fuzz::split_at(fuzz::text_of(data, size), '\0');
    auto const [signature_text, signed_text] = fuzz::split_at(after_key, '\0');
    (void)framework::decode_base64(key_text);
    auto const key = framework::parse_minisign_public_key(key_text);
    auto const signature = framework::parse_minisign_signature(signature_text);
    if (signature)
        (void)framework::trusted_comment_fields(signature->trusted_comment);
    if (key && signature) {
        (void)framework::verify_trusted_comment(*signature, *key);
        // Handed over with its length, so a NUL does not end it.
        auto const* bytes = reinterpret_cast<std::uint8_t const*>(signed_text.data());
        (void)framework::verify_minisign({ bytes, signed_text.size() }, *signature, *key);
    }
    return 0;
}

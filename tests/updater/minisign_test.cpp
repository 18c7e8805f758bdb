// Signatures made by Debian's minisign verify; anything changed, another key or a malformed
// key or signature is refused.

#include "framework/updater/minisign.hpp"
#include "tests/support/minisign_key.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix::tests {
namespace {

using framework::parse_minisign_public_key;
using framework::parse_minisign_signature;
using framework::verify_minisign_file;
using ::testing::HasSubstr;

// Runs the minisign key parser, signature parser and verifiers over a file of about 300 KB, signed
// on the spot by a key pair the fixture holds. The verify helper chains the two parsers and the
// file check and hands back the first error, so a test reads one Result whichever step refused.
// The tests take the prehashed and the legacy form through acceptance, a memory limit in a forked
// child, and altered content, then feed malformed text to the parsers.
class Minisign : public ::testing::Test {
protected:
    // 300,000 letters and a 12-byte ending make 300,012 bytes, so offset 150,000, which a later
    // test flips, lies well inside the run of 'p'.
    void SetUp() override { write_bytes(m_file, std::string(300'000, 'p') + "package end\n"); }

    // The signature is parsed before the key, so with both malformed the signature's error would
    // be returned. The malformed cases break one of the two and leave the other good, which ties
    // the error to the broken one.
    Result<void> verify(std::string const& signature_text, std::string const& key_text)
    {
        auto signature = parse_minisign_signature(signature_text);
        if (!signature)
            return std::unexpected(signature.error());
        auto key = parse_minisign_public_key(key_text);
        if (!key)
            return std::unexpected(key.error());
        return verify_minisign_file(m_file, *signature, *key);
    }

    TempDir m_dir;
    // Built from m_dir, so it has to be declared after it: members are initialised in order of
    // declaration.
    std::filesystem::path m_file = m_dir / "package";
    MinisignKey m_key;
};

TEST_F(Minisign, BothFormsVerifyInFileAndMemory)
{
    for (auto form : { SignatureForm::prehashed, SignatureForm::legacy }) {
        SCOPED_TRACE(form == SignatureForm::legacy ? "legacy" : "prehashed");
        auto const signature = m_key.sign(m_file, form, "release 0.1.8");
        auto const parsed = parse_minisign_signature(signature);
        ASSERT_TRUE(parsed.has_value());
        // No form is passed to the parser or the verifier: the signature text itself has to tell
        // which one it is.
        EXPECT_EQ(parsed->prehashed, form == SignatureForm::prehashed);
        EXPECT_EQ(parsed->trusted_comment, "release 0.1.8");
        EXPECT_TRUE(verify(signature, m_key.public_text()).has_value());
        auto const bytes = read_bytes(m_file);
        auto const key = parse_minisign_public_key(m_key.public_text());
        // The span only views bytes, which must stay alive through the call; the cast is needed
        // because read_bytes gives chars.
        EXPECT_TRUE(framework::verify_minisign(
            std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()), *parsed, *key).has_value());
    }
}

// The private writable memory of this process (heap and anonymous mappings), in KiB.
std::size_t data_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The prefix "VmData:" is 7 characters long; stoul then skips the blanks before the number and
    // stops at the unit after it. Without such a line the result is 0, and the cap below would be
    // 128 MiB in total.
    while (std::getline(status, line))
        if (line.starts_with("VmData:"))
            return std::stoul(line.substr(7));
    return 0;
}

TEST_F(Minisign, BothFormsAreCheckedFromTheFileWithoutACopyInMemory)
{
    // A 768 MiB package (sparse: it costs no disk) under a signature made for another file,
    // checked by a child that may not grow its memory by more than 128 MiB.
    auto const big = m_dir / "big-package";
    std::ofstream(big).close();
    // 768 << 20 is 805,306,368 bytes, six times what the child may add, so reading the file whole
    // into private memory cannot succeed.
    std::filesystem::resize_file(big, std::uintmax_t(768) << 20);
    auto const key = parse_minisign_public_key(m_key.public_text());
    ASSERT_TRUE(key.has_value());
    for (auto form : { SignatureForm::prehashed, SignatureForm::legacy }) {
        SCOPED_TRACE(form == SignatureForm::legacy ? "legacy" : "prehashed");
        auto const signature = parse_minisign_signature(m_key.sign(m_file, form));
        ASSERT_TRUE(signature.has_value());
        // A resource limit holds for the whole process, so it is set in a child; the parent keeps
        // its own memory for the second form.
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The use is measured in the child, so what it inherited is counted. KiB << 10 gives
            // bytes: 20,000 KiB would make 20,480,000 + 134,217,728 = 154,697,728.
            rlim_t const cap = (data_kib() << 10) + (rlim_t(128) << 20);
            rlimit const limit { cap, cap };
            ::setrlimit(RLIMIT_DATA, &limit);
            try {
                // A refusal with this very text is the right answer here. The child leaves through
                // _exit on each path, so it never returns into the test runner or runs the
                // fixture's destructors a second time.
                auto const verified = verify_minisign_file(big, *signature, *key);
                ::_exit(!verified && verified.error().message == "the signature does not match the file" ? 0 : 1);
            } catch (...) {
                ::_exit(2);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to read, so that is ruled out first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another answer, 2: out of memory";
    }
}

TEST_F(Minisign, ChangesAndOtherKeysAreRefused)
{
    MinisignKey const other;
    for (auto form : { SignatureForm::prehashed, SignatureForm::legacy }) {
        SCOPED_TRACE(form == SignatureForm::legacy ? "legacy" : "prehashed");
        auto const signature = m_key.sign(m_file, form, "release 0.1.8");

        auto changed_comment = signature;
        // The new text has the same 13 characters in length, and the file and its own signature
        // stay as they were, so the refusal must come from the check of the comment.
        changed_comment.replace(changed_comment.find("release 0.1.8"), 13, "release 9.9.9");
        auto const refused = verify(changed_comment, m_key.public_text());
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error().message, HasSubstr("trusted comment"));

        auto const wrong_key = verify(signature, other.public_text());
        ASSERT_FALSE(wrong_key.has_value());
        EXPECT_THAT(wrong_key.error().message, HasSubstr("another key"));

        auto bytes = read_bytes(m_file);
        // Flipping the lowest bit turns 'p' (0x70) into 'q' (0x71); the same flip further down
        // turns it back, so the next form starts from the original file.
        bytes[150'000] ^= 1;
        write_bytes(m_file, bytes);
        auto const changed_byte = verify(signature, m_key.public_text());
        ASSERT_FALSE(changed_byte.has_value());
        EXPECT_THAT(changed_byte.error().message, HasSubstr("does not match"));
        bytes[150'000] ^= 1;
        write_bytes(m_file, bytes);
    }
}

TEST_F(Minisign, MalformedKeysAndSignaturesAreRefused)
{
    auto const good = m_key.sign(m_file);
    auto const key = m_key.public_text();
    auto const key_line = key.substr(key.find('\n') + 1);
    // Splits the good signature into its four lines without their line ends, so a case can drop or
    // swap one and join the rest again.
    auto const lines = [&] {
        std::vector<std::string> split;
        std::istringstream in(good);
        for (std::string line; std::getline(in, line);)
            split.push_back(line);
        return split;
    }();
    // The cases break one thing at a time. 42 bytes of 'E' have the length of a key but not its
    // leading algorithm mark; "Xx" and 72 bytes have the length of a signature, 74, but an unknown
    // mark; cutting 4 Base64 characters leaves valid Base64 that is 3 bytes short.
    struct Case {
        int line;
        std::string key;
        std::string signature;
    } const cases[] = {
        { __LINE__, "", good },
        { __LINE__, "untrusted comment: x\nnot base64!\n", good },
        { __LINE__, "untrusted comment: x\n" + key_line.substr(0, 40) + "\n", good },
        { __LINE__, "untrusted comment: x\n" + base64(std::string(42, 'E')) + "\n", good },
        { __LINE__, key, "" },
        { __LINE__, key, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" },
        { __LINE__, key, lines[0] + "\n" + lines[1].substr(4) + "\n" + lines[2] + "\n" + lines[3] + "\n" },
        { __LINE__, key, lines[0] + "\n" + base64("Xx" + std::string(72, 'a')) + "\n" + lines[2] + "\n" + lines[3] + "\n" },
        { __LINE__, key, lines[0] + "\n" + lines[1] + "\ncomment: x\n" + lines[3] + "\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const result = verify(c.signature, c.key);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, Code::invalid_argument) << result.error().message;
    }
    // The key line alone and a file with CRLF line ends read the same.
    EXPECT_TRUE(verify(good, key_line).has_value());
    std::string crlf;
    for (auto const& line : lines)
        crlf += line + "\r\n";
    EXPECT_TRUE(verify(crlf, key).has_value());
}

}
}

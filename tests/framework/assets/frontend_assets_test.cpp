/*
 * Checks how compiled-in frontend files are looked up, decompressed, typed and hashed. A table
 * pairs each path with its stored Brotli bytes. FrontendAssets gives those bytes back through get,
 * which takes the path as it stands, or through resolve, which tries further candidates and ends
 * at /index.html. Script hashes are compared with digests computed here over the decompressed
 * bytes, so they depend on get working.
 */
#include "framework/assets/frontend_assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string>

ombrix::framework::AssetTable ombrix_test_assets_table();

namespace {

using ombrix::framework::FrontendAssets;
using testing::ElementsAre;

std::string text(std::vector<std::uint8_t> const& bytes)
{
    return { bytes.begin(), bytes.end() };
}

TEST(FrontendAssets, ResolutionChain)
{
    // The rows below rely on the files in this table, so a change to the table can change which
    // candidate wins.
    FrontendAssets const assets(ombrix_test_assets_table());
    struct Row {
        int line;
        std::string request;
        std::string served_path;
    };
    Row const rows[] = {
        { __LINE__, "/index.html", "/index.html" },
        { __LINE__, "index.html", "/index.html" },
        { __LINE__, "/about", "/about.html" },
        { __LINE__, "/nested", "/nested/index.html" },
        // A trailing "/" is kept in every candidate, so a folder's own index is not found.
        { __LINE__, "/nested/", "/index.html" },
        { __LINE__, "/about/", "/index.html" },
        { __LINE__, "/", "/index.html" },
        { __LINE__, "/no/such/file.js", "/index.html" },
        { __LINE__, "/ASSETS/app-B.js", "/index.html" },
        { __LINE__, "/assets/app-B.js", "/assets/app-B.js" },
    };
    // The trace carries the row's source line, so a failure in this shared loop names the row that
    // caused it.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const resolved = assets.resolve(row.request);
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->path, row.served_path);
    }
    EXPECT_EQ(text(*assets.get("/assets/app-B.js")), "export const a = 1;\n");
    // get neither ignores case nor falls back, whereas resolve answers the wrongly cased
    // /ASSETS/app-B.js with the index page.
    EXPECT_FALSE(assets.get("/Index.html").has_value());
}

TEST(FrontendAssets, CorruptStreamCountsAsMissing)
{
    auto const table = ombrix_test_assets_table();
    auto const& good = table.files.front();
    // Dropping the last byte leaves a stream that never reaches its end; end() - 1 needs at least
    // one stored byte.
    std::vector<std::uint8_t> truncated(good.stored.begin(), good.stored.end() - 1);
    std::vector<std::uint8_t> flipped(good.stored.begin(), good.stored.end());
    // XOR with 0xff inverts all eight bits, so the middle byte is certain to differ from the
    // original.
    flipped[flipped.size() / 2] ^= 0xff;
    std::vector<std::uint8_t> trailing(good.stored.begin(), good.stored.end());
    // The stream before this byte is complete, so refusing it shows that leftover input counts as
    // corruption.
    trailing.push_back(0);
    EXPECT_TRUE(ombrix::framework::brotli_decompress(good.stored).has_value());
    EXPECT_FALSE(ombrix::framework::brotli_decompress(truncated).has_value());
    EXPECT_FALSE(ombrix::framework::brotli_decompress(trailing).has_value());
    // A flipped byte may still decode to other bytes; it must never decode to the original.
    auto const decoded = ombrix::framework::brotli_decompress(flipped);
    if (decoded) {
        EXPECT_NE(*decoded, *ombrix::framework::brotli_decompress(good.stored));
    }

    // The damaged entry sits at /index.html, the last fallback, so resolve has no other file to
    // serve in its place.
    ombrix::framework::AssetEntry const corrupt[] = { { "/index.html", truncated } };
    FrontendAssets const assets({ corrupt, {} });
    EXPECT_FALSE(assets.get("/index.html").has_value());
    EXPECT_FALSE(assets.resolve("/index.html").has_value());
}

TEST(FrontendAssets, ScriptHashesInCaseInsensitiveNameOrder)
{
    FrontendAssets const assets(ombrix_test_assets_table());
    // Works out the expected hash from the decompressed bytes; path must be in the table, because
    // the result of get is dereferenced unchecked.
    auto hash_of = [&](std::string_view path) {
        auto const bytes = *assets.get(path);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(bytes.data(), bytes.size(), digest);
        // A 32-byte digest encodes to 44 characters plus a terminating NUL, which fits in 64.
        unsigned char base64[64] = {};
        EVP_EncodeBlock(base64, digest, sizeof digest);
        return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
    };
    auto const hashes = assets.hashes_for("/index.html");
    // "Alpha-x.js" sorts before "app-B.js" without regard to case; CSS and HTML have none.
    EXPECT_THAT(hashes, ElementsAre(hash_of("/assets/Alpha-x.js"), hash_of("/assets/app-B.js")));
    // Two quotes, the 7 characters of "sha256-" and 44 of base64 make 53.
    for (auto const& hash : hashes)
        EXPECT_EQ(hash.size(), 53u);
}

TEST(FrontendAssets, MimeTypes)
{
    struct Row {
        int line;
        std::string_view path;
        std::string_view type;
    };
    // Extensions match in either case (IMG.JPG), and a dot in a folder name, as in /dir.v2/file,
    // does not start one.
    Row const rows[] = {
        { __LINE__, "/index.html", "text/html" },
        { __LINE__, "/assets/app.js", "text/javascript" },
        { __LINE__, "/assets/index.css", "text/css" },
        { __LINE__, "/locales/en/common.json", "application/json" },
        { __LINE__, "/icon-512.png", "image/png" },
        { __LINE__, "/images/img_404.jpg", "image/jpeg" },
        { __LINE__, "/images/IMG.JPG", "image/jpeg" },
        { __LINE__, "/no-extension", "application/octet-stream" },
        { __LINE__, "/dir.v2/file", "application/octet-stream" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(ombrix::framework::mime_type(row.path), row.type);
    }
}

}

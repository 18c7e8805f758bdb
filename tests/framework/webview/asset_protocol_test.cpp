// The asset scheme against a real folder: files of the cache folder are served, nothing
// else is, however the path reaches out of it.

#include "config/app_config.hpp"
#include "framework/webview/asset_protocol.hpp"
#include "tests/support/temp_dir.hpp"

#include <cctype>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Every byte but the unreserved ones escaped, as a page's encodeURIComponent does.
std::string encoded(std::string_view path)
{
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// What the view would read: the bytes, or the open file from where it stands.
std::string body_of(framework::SchemeResponse const& response)
{
    std::string text(response.body.begin(), response.body.end());
    char buffer[4096];
    while (response.file) {
        auto const got = ::read(response.file.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, std::size_t(got));
    }
    return text;
}

class AssetScheme : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_cache / "sub");
        fs::create_directories(m_outside);
        std::ofstream(m_cache / "poster.png") << "png bytes";
        std::ofstream(m_cache / "sub" / "notes.txt") << "notes";
        std::ofstream(m_outside / "secret.txt") << "secret";
        fs::create_symlink(m_cache / "poster.png", m_cache / "inside-link.png");
        fs::create_symlink(m_outside / "secret.txt", m_cache / "outside-link.txt");
        fs::create_directory_symlink(m_outside, m_cache / "escape");
    }

    framework::SchemeResponse get(std::string const& uri) const
    {
        // The program's own scope, with $CACHE at the test's folder.
        auto const scope = framework::asset_protocol_scope(config::app_config().security.asset_protocol_scope,
            [this](std::string_view variable) -> std::optional<fs::path> {
                return variable == "$CACHE" ? std::optional(m_cache) : std::nullopt;
            });
        return framework::serve_asset_file(uri, scope);
    }

    tests::TempDir m_temp;
    fs::path const m_cache = m_temp / "cache";
    fs::path const m_outside = m_temp / "outside";
};

TEST_F(AssetScheme, ServesOnlyFilesInsideTheScope)
{
    auto const cache = m_cache.string();
    auto const outside = m_outside.string();
    struct Case {
        int line;
        std::string uri;
        int status;
        std::string body;
    } const cases[] = {
        { __LINE__, "asset://localhost/" + encoded(cache + "/poster.png"), 200, "png bytes" },
        { __LINE__, "asset://localhost" + cache + "/sub/notes.txt?v=1", 200, "notes" },
        { __LINE__, "asset://localhost/" + encoded(cache + "/inside-link.png"), 200, "png bytes" },
        { __LINE__, "asset://localhost/" + encoded(cache + "/missing.png"), 404, "" },
        { __LINE__, "asset://localhost/" + encoded(cache + "/sub"), 404, "" },
        // Out of the folder by a link, by "..", or straight.
        { __LINE__, "asset://localhost/" + encoded(cache + "/outside-link.txt"), 403, "" },
        { __LINE__, "asset://localhost/" + encoded(cache + "/escape/secret.txt"), 403, "" },
        { __LINE__, "asset://localhost/" + encoded(cache + "/../outside/secret.txt"), 403, "" },
        { __LINE__, "asset://localhost/" + encoded(outside + "/secret.txt"), 403, "" },
        { __LINE__, "asset://localhost/" + encoded("/etc/passwd"), 403, "" },
        // Text that is no path of the scope.
        { __LINE__, "asset://localhost/" + encoded(cache + "/poster.png") + "%00", 403, "" },
        { __LINE__, "asset://localhost/" + encoded(cache) + "%2Fposter%zz", 403, "" },
        { __LINE__, "asset://other/" + encoded(cache + "/poster.png"), 403, "" },
        { __LINE__, "ombrix-app://localhost/" + encoded(cache + "/poster.png"), 403, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const response = get(c.uri);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(body_of(response), c.body);
    }
    EXPECT_EQ(get("asset://localhost/" + encoded(cache + "/poster.png")).mime, "image/png");
}

TEST_F(AssetScheme, AFileIsHandedOverOpenNotRead)
{
    // Sparse, and larger than this machine's memory: only a file that is not read whole
    // can be served.
    constexpr std::int64_t size = std::int64_t(64) << 30;
    auto const path = m_cache / "huge.bin";
    {
        platform::Fd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        ASSERT_EQ(::ftruncate(file.get(), size), 0);
        ASSERT_EQ(::pwrite(file.get(), "moov", 4, 0), 4);
    }
    auto const response = get("asset://localhost/" + encoded(path.string()));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    ASSERT_TRUE(response.file);
    EXPECT_EQ(response.file_size, size);
    char start[4] {};
    ASSERT_EQ(::read(response.file.get(), start, sizeof start), 4);
    EXPECT_EQ(std::string_view(start, 4), "moov");
}

TEST_F(AssetScheme, AFolderSwappedForALinkAfterTheCheckIsNotFollowed)
{
    // What the scope admitted is opened one component at a time: a link put in place of a
    // folder on the way stops the open.
    auto const scope = framework::asset_protocol_scope({ "$CACHE/**" },
        [this](std::string_view) -> std::optional<fs::path> { return m_cache; });
    auto const admitted = scope.admit((m_cache / "sub" / "notes.txt").string());
    ASSERT_TRUE(admitted.has_value());
    fs::rename(m_cache / "sub", m_temp / "sub-moved");
    fs::create_directory_symlink(m_outside, m_cache / "sub");
    std::ofstream(m_outside / "notes.txt") << "not yours";
    EXPECT_LT(framework::open_admitted(*admitted, O_RDONLY), 0);
}

}
}

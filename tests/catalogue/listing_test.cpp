// The version listing on a real database file: defaults, clamps, the architecture filter
// compared normalised on both sides, keywords with wildcards, and the page numbers.

#include "src/command_table.hpp"
#include "src/commands/ffmpeg_versions.hpp"
#include "tests/catalogue/catalogue_db.hpp"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::commands {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Query = records::FfmpegVersionQuery;

class VersionListing : public tests::CatalogueDb {
protected:
    void SetUp() override
    {
        CatalogueDb::SetUp();
        exec("INSERT INTO ffmpeg_versions (row_key, source, os, version, download_url, arch, updated_at) VALUES "
             "('a', 'veltro', 'windows', '8.0', 'https://h/a.zip', 'x86_64', 100),"
             "('b', 'ardley', 'linux', '7.0', 'https://h/b-amd64.tar.xz', 'amd64', 200),"
             "('c', 'fenmark', 'linux', '8.0', 'https://h/c.tar.xz', 'arm64', 300),"
             "('d', 'brisco', 'macos', '6.1', 'https://h/d.7z', 'x64', 150),"
             "('e', 'remote', 'linux', '6.0', NULL, NULL, 250),"
             "('f', 'Odd_Name', 'linux', '5.0', 'https://h/f.gz', 'X86_64', 50),"
             "('__system_ffmpeg__', 'System', 'linux', '6.0-sys', NULL, 'x86_64', 400)");
    }

    records::FfmpegVersionPage list(std::optional<Query> query)
    {
        auto page = run(list_ffmpeg_versions(std::move(query)));
        EXPECT_TRUE(page.has_value()) << page.error().message;
        return page.value_or(records::FfmpegVersionPage {});
    }

    static std::vector<std::string> keys_of(records::FfmpegVersionPage const& page)
    {
        std::vector<std::string> keys;
        for (auto const& row : page.list)
            keys.push_back(row.row_key);
        return keys;
    }
};

TEST_F(VersionListing, FiltersByOsArchAndKeyword)
{
    using Keys = std::vector<std::string>;
    auto q = [](std::optional<std::string> os, std::optional<std::string> arch, std::optional<std::string> keyword = std::nullopt) {
        return Query { .os = std::move(os), .arch = std::move(arch), .keyword = std::move(keyword) };
    };
    struct Case {
        int line;
        std::optional<Query> query;
        Keys keys;
    };
    Keys const x86 { "__system_ffmpeg__", "b", "d", "a", "f" };
    Case const cases[] = {
        // This build's architecture by default, matched against amd64, x64 and case variants too.
        { __LINE__, std::nullopt, x86 },
        { __LINE__, Query {}, x86 },
        { __LINE__, q(std::nullopt, " AMD64 "), x86 },
        { __LINE__, q(std::nullopt, "x64"), x86 },
        { __LINE__, q(std::nullopt, "AArch64"), { "c" } },
        // An empty architecture lists them all, rows without one included.
        { __LINE__, q(std::nullopt, ""), { "__system_ffmpeg__", "c", "e", "b", "d", "a", "f" } },
        { __LINE__, q(std::nullopt, "  "), { "__system_ffmpeg__", "c", "e", "b", "d", "a", "f" } },
        { __LINE__, q(" linux ", ""), { "__system_ffmpeg__", "c", "e", "b", "f" } },
        { __LINE__, q("Linux", ""), {} },
        { __LINE__, q("", "x86_64"), x86 },
        { __LINE__, q(std::nullopt, "", "FEN"), { "c" } },
        { __LINE__, q(std::nullopt, "", "zip"), { "a" } },
        { __LINE__, q(std::nullopt, "", "6."), { "__system_ffmpeg__", "e", "d" } },
        { __LINE__, q(std::nullopt, "", "remote"), { "e" } },
        // LIKE wildcards are not escaped.
        { __LINE__, q(std::nullopt, std::nullopt, "%"), x86 },
        { __LINE__, q(std::nullopt, "", "d_N"), { "f" } },
        { __LINE__, q(std::nullopt, "", " "), { "__system_ffmpeg__", "c", "e", "b", "d", "a", "f" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        auto const page = list(row.query);
        EXPECT_EQ(keys_of(page), row.keys);
        EXPECT_EQ(page.total, row.keys.size());
        EXPECT_FALSE(page.has_more);
        EXPECT_EQ(page.next_offset, row.keys.size());
    }
    // Stored texts come back as they are.
    auto const page = list(q("linux", "x86_64", "Odd"));
    ASSERT_EQ(page.list.size(), 1u);
    EXPECT_EQ(page.list[0].arch, "X86_64");
}

TEST_F(VersionListing, PagesClampsAndTiesOrderedByVersionNumbers)
{
    exec("DELETE FROM ffmpeg_versions");
    std::string values;
    for (int i = 0; i < 250; ++i)
        values += fmt::format("{}('k{:03}', 's', 'linux', '{}', 'x86_64', {})", i ? "," : "", i, i % 2 ? "10.0" : "9.0", 1000 - i / 2);
    exec("INSERT INTO ffmpeg_versions (row_key, source, os, version, arch, updated_at) VALUES " + values);

    struct Case {
        int line;
        std::optional<std::uint32_t> limit;
        std::optional<std::uint32_t> offset;
        std::size_t rows;
        std::uint64_t next;
        bool more;
    };
    Case const cases[] = {
        { __LINE__, std::nullopt, std::nullopt, 20, 20, true },
        { __LINE__, 0, std::nullopt, 1, 1, true },
        { __LINE__, 1000, std::nullopt, 200, 200, true },
        { __LINE__, 1000, 200, 50, 250, false },
        { __LINE__, 20, 240, 10, 250, false },
        { __LINE__, 20, 250, 0, 250, false },
        { __LINE__, 20, 4'000'000'000u, 0, 4'000'000'000u, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        auto const page = list(Query { .limit = row.limit, .offset = row.offset });
        EXPECT_EQ(page.list.size(), row.rows);
        EXPECT_EQ(page.total, 250u);
        EXPECT_EQ(page.next_offset, row.next);
        EXPECT_EQ(page.has_more, row.more);
    }
    // Same updated_at: "10.0" is the newer, whatever its text says.
    auto const first = list(Query { .limit = 2 });
    EXPECT_EQ(keys_of(first), (std::vector<std::string> { "k001", "k000" }));
    EXPECT_EQ(first.list[0].version, "10.0");
}

// A catalogue of 500 builds written by one sync: the 50 rows shown are the newest 50.
TEST_F(VersionListing, TheRowsShownAreTheNewestVersions)
{
    exec("DELETE FROM ffmpeg_versions");
    std::string values;
    for (int i = 0; i < 500; ++i)
        values += fmt::format("{}('k{}', 's', 'linux', '7.{}', 'x86_64', 1000)", i ? "," : "", i, i);
    exec("INSERT INTO ffmpeg_versions (row_key, source, os, version, arch, updated_at) VALUES " + values);
    auto const page = list(Query { .limit = 50 });
    ASSERT_EQ(page.list.size(), 50u);
    for (std::size_t i = 0; i < page.list.size(); ++i)
        EXPECT_EQ(page.list[i].version, fmt::format("7.{}", 499 - i));
    // And on to the oldest, one page after another.
    auto const last = list(Query { .limit = 50, .offset = 450 });
    ASSERT_EQ(last.list.size(), 50u);
    EXPECT_EQ(last.list.front().version, "7.49");
    EXPECT_EQ(last.list.back().version, "7.0");
}

TEST_F(VersionListing, TheCommandReadsItsQueryStrictly)
{
    struct Answer {
        bool ok;
        std::string payload;
    };
    auto call = [](json args) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        framework::Invoke invoke { .name = "list_ffmpeg_versions", .args = std::move(args), .raw_body = false,
            .reply = framework::Reply([answered](bool ok, std::string payload) { answered->set_value({ ok, std::move(payload) }); }),
            .app = {} };
        EXPECT_TRUE(invoke_handler(invoke));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    };
    auto const page = call({ { "query", { { "os", "linux" }, { "arch", "" }, { "limit", 2 }, { "unknown", true } } } });
    ASSERT_TRUE(page.ok) << page.payload;
    auto const body = json::parse(page.payload);
    EXPECT_EQ(body["total"], 5);
    EXPECT_EQ(body["nextOffset"], 2);
    EXPECT_EQ(body["hasMore"], true);
    EXPECT_EQ(body["list"][0]["rowKey"], "__system_ffmpeg__");
    EXPECT_TRUE(call({ { "query", nullptr } }).ok);
    EXPECT_TRUE(call(json::object()).ok);
    EXPECT_TRUE(call({ { "query", json::array({ "linux", "", nullptr, 1, 0 }) } }).ok);

    for (auto const& bad : { json("text"), json(5), json { { "limit", -1 } }, json { { "limit", 1.5 } },
             json { { "offset", 4294967296 } }, json { { "os", 7 } } }) {
        SCOPED_TRACE(bad.dump());
        auto const refused = call({ { "query", bad } });
        EXPECT_FALSE(refused.ok);
        EXPECT_THAT(refused.payload, StartsWith("invalid args `query` for command `list_ffmpeg_versions`: "));
    }
}

}
}

// Model files against the loopback stand-in: the list's order, file names, downloads with
// their events, the failures that keep an earlier file, refusals while a download runs, and
// removal that stays inside the model's own folder.

#include "framework/runtime/runtime.hpp"
#include "src/commands/ffmpeg_download.hpp"
#include "src/commands/ffmpeg_models.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/stand_in_server.hpp"

#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using tests::write_bytes;

// The stand-in's body of a given size: "a" to "z", over and over.
std::string pattern(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return body;
}

std::string percent_encoded(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

struct ModelRow {
    std::string id;
    std::string slug;
    std::optional<std::string> url;
    std::optional<std::string> file_name {};
    std::string name = "Model " + id;
    std::int64_t updated_at = 1;
    int installed = 0;
    std::optional<std::string> local_path {};
};

// The download fixture with the models table emptied of the built-in rows, and one stand-in
// for the whole suite.
class Models : public tests::DownloadFixture {
protected:
    static void SetUpTestSuite() { s_server = tests::StandInServer::start().release(); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    Models()
        : DownloadFixture("ffmpeg-model-download-progress")
    {
    }
    void SetUp() override
    {
        s_server->reset();
        DownloadFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(storage::init_ffmpeg_models(*m_pool, [] { return std::int64_t(1); }));
        ASSERT_TRUE(m_pool->execute("DELETE FROM ffmpeg_models"));
    }

    static std::string url(std::string_view path) { return s_server->url(path); }
    static void serve(std::string const& name, Json switches)
    {
        s_server->control("models", { { "files", { { name, std::move(switches) } } } });
    }

    fs::path models_folder() const { return data_folder() / "models"; }

    void add(ModelRow const& row)
    {
        ASSERT_TRUE(m_pool->execute("INSERT INTO ffmpeg_models (id, name, slug, model_type, provider, download_url, "
                                    "file_name, updated_at, installed, download_state, local_path) "
                                    "VALUES (?1, ?2, ?3, 'ASR', 'stand-in', ?4, ?5, ?6, ?7, ?8, ?9)",
            row.id, row.name, row.slug, row.url, row.file_name, row.updated_at, row.installed,
            row.installed ? "downloaded" : "not_downloaded", row.local_path));
    }

    // "state installed local_path"
    std::string state(std::string const& id)
    {
        auto const row = storage::get_model(*m_pool, id).value();
        if (!row)
            return "none";
        return fmt::format("{} {} {}", row->download_state, int(row->installed), row->local_path.value_or("-"));
    }
    std::int64_t updated_at(std::string const& id) { return storage::get_model(*m_pool, id).value()->updated_at; }

    Result<std::string> download(std::string const& id)
    {
        return framework::Runtime::global().block_on(download_ffmpeg_model(m_app, id));
    }
    Result<std::monostate> remove(std::string const& id)
    {
        return framework::Runtime::global().block_on(delete_ffmpeg_model(id));
    }
    std::vector<std::string> listed_ids()
    {
        auto const list = framework::Runtime::global().block_on(list_ffmpeg_models()).value();
        std::vector<std::string> ids;
        for (auto const& model : list)
            ids.push_back(model.id);
        return ids;
    }

    static inline tests::StandInServer* s_server = nullptr;
};

TEST(ModelNames, FileAndFolderNames)
{
    struct Row {
        int line;
        std::optional<std::string> file_name;
        std::optional<std::string> url;
        std::string expected;
    };
    Row const rows[] = {
        { __LINE__, "ggml-small.bin", "https://h/other.bin", "ggml-small.bin" },
        { __LINE__, "  my model.bin\t", std::nullopt, "my_model.bin" },
        { __LINE__, " \t", "https://h/resolve/main/ggml-small.bin?download=true", "ggml-small.bin" },
        { __LINE__, std::nullopt, "https://h/resolve/main/ggml-small.bin?download=true", "ggml-small.bin" },
        // Neither trimmed nor decoded, and a fragment stays part of the name.
        { __LINE__, std::nullopt, "https://h/m.bin#part", "m.bin_part" },
        { __LINE__, std::nullopt, "https://h/a%20b.bin", "a_20b.bin" },
        { __LINE__, std::nullopt, "https://h/models/", "demo-model.bin" },
        { __LINE__, std::nullopt, "https://h/?x=1", "demo-model.bin" },
        { __LINE__, std::nullopt, std::nullopt, "demo-model.bin" },
        { __LINE__, std::nullopt, "std.rnnn", "std.rnnn" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        records::FfmpegModel model { .slug = "demo", .download_url = row.url, .file_name = row.file_name };
        EXPECT_EQ(model_download_file_name(model), row.expected);
    }
    EXPECT_EQ(model_folder("/m", "a b"), fs::path("/m/a_b"));
    EXPECT_EQ(model_folder("/m", ""), fs::path("/m/ffmpeg"));
    EXPECT_EQ(model_folder("/m", ".."), fs::path("/m/ffmpeg"));
}

TEST_F(Models, ListingOrdersInstalledThenNewestThenNameByBytes)
{
    EXPECT_THAT(listed_ids(), ::testing::IsEmpty());
    add({ .id = "old-installed", .slug = "a", .url = "u", .updated_at = 1, .installed = 1 });
    add({ .id = "new-installed", .slug = "b", .url = "u", .updated_at = 5, .installed = 1 });
    add({ .id = "lower", .slug = "c", .url = "u", .name = "alpha", .updated_at = 9 });
    add({ .id = "upper", .slug = "d", .url = "u", .name = "Zeta", .updated_at = 9 });
    add({ .id = "newest", .slug = "e", .url = "u", .updated_at = 10 });
    EXPECT_THAT(listed_ids(), ElementsAre("new-installed", "old-installed", "newest", "upper", "lower"));

    // A failed download is the newest change among the models that are not installed.
    add({ .id = "missing", .slug = "f", .url = url("/models/gone.bin") });
    serve("gone.bin", { { "fail", "status" } });
    ASSERT_FALSE(download("missing"));
    EXPECT_THAT(listed_ids(), ElementsAre("new-installed", "old-installed", "missing", "newest", "upper", "lower"));
}

TEST_F(Models, ADownloadAnnouncesEveryReadAndRecordsThePath)
{
    struct Row {
        int line;
        std::string path;
        Json switches;
        bool announced; // Content-Length sent
        bool redirected;
    };
    Row const rows[] = {
        { __LINE__, "/models/whole.bin", { { "size", 150'000 } }, true, false },
        { __LINE__, "/models/pieces.bin", { { "size", 150'000 }, { "chunked", true } }, false, false },
        { __LINE__, "/models/redirected.bin?download=true", { { "size", 70'000 } }, true, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        m_events->texts.clear();
        auto const name = fs::path(row.path.substr(0, row.path.find('?'))).filename().string();
        serve(name, row.switches);
        auto const size = row.switches["size"].get<std::size_t>();
        auto const target = row.redirected ? url("/__redirect?to=" + percent_encoded(url(row.path))) : url(row.path);
        // The name comes from the row's URL, not the redirect's target.
        add({ .id = name, .slug = "slug " + name, .url = target, .file_name = row.redirected ? std::optional(name) : std::nullopt });

        // Blanks around the id find the row; the events carry the trimmed id.
        auto const result = download(" \t" + name + "\xe3\x80\x80");
        ASSERT_TRUE(result) << result.error().message;
        auto const file = models_folder() / ("slug_" + name) / name;
        EXPECT_EQ(*result, file.string());
        EXPECT_EQ(state(name), "downloaded 1 " + *result);
        EXPECT_TRUE(tests::read_bytes(file) == pattern(size));
        EXPECT_FALSE(fs::exists(file.string() + ".part"));

        auto const texts = m_events->all();
        ASSERT_GE(texts.size(), 3u);
        auto const total = row.announced ? std::to_string(size) : "null";
        EXPECT_EQ(texts.front(),
            fmt::format(R"({{"id":"{}","downloaded":0,"total":{},"percent":0,"status":"downloading"}})", name, total));
        EXPECT_EQ(texts.back(),
            fmt::format(R"({{"id":"{}","downloaded":{},"total":{},"percent":100,"status":"completed"}})", name, size, total));
        std::uint64_t previous = 0;
        for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
            auto const event = Json::parse(texts[i]);
            auto const downloaded = event["downloaded"].get<std::uint64_t>();
            EXPECT_GT(downloaded, previous);
            EXPECT_LE(downloaded - previous, 32'768u);
            EXPECT_EQ(event["status"], "downloading");
            EXPECT_DOUBLE_EQ(event["percent"].get<double>(), row.announced ? downloaded * 100.0 / size : 0.0);
            previous = downloaded;
        }
        EXPECT_EQ(previous, size);
    }
}

TEST_F(Models, AnEmptyBodyIsAnEmptyModelFile)
{
    serve("empty.bin", { { "fail", "empty" } });
    add({ .id = "e", .slug = "e", .url = url("/models/empty.bin") });
    auto const result = download("e");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_THAT(m_events->all(),
        ElementsAre(R"({"id":"e","downloaded":0,"total":0,"percent":0,"status":"downloading"})",
            R"({"id":"e","downloaded":0,"total":0,"percent":100,"status":"completed"})"));
    EXPECT_EQ(fs::file_size(*result), 0u);
    EXPECT_EQ(state("e"), "downloaded 1 " + *result);
}

TEST_F(Models, FailuresLeaveNoPartAndKeepAnEarlierFile)
{
    serve("m.bin", { { "size", 100'000 } });
    add({ .id = "m", .slug = "m", .url = url("/models/m.bin") });
    auto const first = download("m");
    ASSERT_TRUE(first);
    auto const file = fs::path(*first);
    auto const part = file.string() + ".part";

    // A connection broken in the middle of the body.
    m_events->texts.clear();
    serve("m.bin", { { "size", 200'000 }, { "fail", "break" }, { "break_after", 80'000 } });
    auto const broken = download("m");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message, HasSubstr("transfer closed"));
    EXPECT_EQ(state("m"), "failed 0 " + *first);
    EXPECT_TRUE(tests::read_bytes(file) == pattern(100'000));
    EXPECT_FALSE(fs::exists(part));
    ASSERT_FALSE(m_events->all().empty());
    EXPECT_EQ(Json::parse(m_events->all().back())["status"], "downloading");

    // A refused status: no event, no file, the earlier file as it was.
    m_events->texts.clear();
    serve("m.bin", { { "fail", "status" } });
    auto const missing = download("m");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "download failed with status 404 Not Found");
    EXPECT_TRUE(m_events->all().empty());
    EXPECT_TRUE(tests::read_bytes(file) == pattern(100'000));
    EXPECT_FALSE(fs::exists(part));

    // Never downloaded before: nothing at all is left, the model's folder aside.
    add({ .id = "n", .slug = "n", .url = url("/models/n.bin") });
    serve("n.bin", { { "fail", "break" } });
    ASSERT_FALSE(download("n"));
    EXPECT_EQ(state("n"), "failed 0 -");
    EXPECT_TRUE(fs::is_directory(models_folder() / "n"));
    EXPECT_TRUE(fs::is_empty(models_folder() / "n"));
}

TEST_F(Models, RequestsThatNeverStart)
{
    add({ .id = "no-url", .slug = "x", .url = std::nullopt });
    add({ .id = "blank-url", .slug = "blank", .url = "" });
    add({ .id = "plain", .slug = "plain", .url = "http://example.invalid/m.bin" });
    add({ .id = "secret", .slug = "secret", .url = "http://user:s3cret@127.0.0.1:9/m.bin" });
    struct Row {
        int line;
        std::string id;
        std::string error;
        std::string state_after;
    };
    Row const rows[] = {
        { __LINE__, " \t", "id is required", "" },
        { __LINE__, "nobody", "ffmpeg model not found", "" },
        { __LINE__, "no-url", "download_url is empty", "not_downloaded 0 -" },
        { __LINE__, "blank-url", "invalid URL: the URL is empty", "failed 0 -" },
        { __LINE__, "plain", "plain http is allowed only to a loopback host, not example.invalid", "failed 0 -" },
        { __LINE__, "secret", "a URL may not carry user information", "failed 0 -" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const result = download(row.id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.error);
        if (!row.state_after.empty()) {
            EXPECT_EQ(state(row.id), row.state_after);
        }
    }
    EXPECT_TRUE(m_events->all().empty());
    // The URL is checked before anything is made for the model.
    for (auto const* slug : { "blank", "plain", "secret" })
        EXPECT_FALSE(fs::exists(models_folder() / slug)) << slug;
}

TEST_F(Models, ARunningDownloadRefusesASecondOneAndRemoval)
{
    serve("slow.bin", { { "size", 160'000 }, { "throttle_ms", 150 } });
    add({ .id = "slow", .slug = "slow", .url = url("/models/slow.bin") });
    auto running = std::async(std::launch::async, [&] { return download("slow"); });
    ASSERT_TRUE(m_events->wait_for(2));

    EXPECT_EQ(download("slow").error().message, "model download in progress");
    EXPECT_EQ(remove(" slow ").error().message, "model download in progress");
    EXPECT_EQ(state("slow"), "downloading 0 -");

    auto const result = running.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(state("slow"), "downloaded 1 " + *result);
    // Once it has ended, both are possible again.
    EXPECT_TRUE(remove("slow"));
    EXPECT_TRUE(download("slow"));
}

TEST_F(Models, RemovalResetsTheRowWhatEverIsLeftOnDisk)
{
    serve("r.bin", { { "size", 1000 } });
    add({ .id = "r", .slug = "r", .url = url("/models/r.bin") });
    add({ .id = "never", .slug = "never", .url = url("/models/r.bin") });
    EXPECT_EQ(remove(" \t").error().message, "id is required");
    EXPECT_EQ(remove("nobody").error().message, "ffmpeg model not found");

    // Never downloaded: nothing to remove, and the row is reset all the same.
    ASSERT_TRUE(remove("never"));
    EXPECT_EQ(state("never"), "not_downloaded 0 -");
    EXPECT_GT(updated_at("never"), 1);

    // Downloaded: the file and the model's folder go; a second removal finds nothing.
    auto const file = fs::path(download("r").value());
    ASSERT_TRUE(remove(" r "));
    EXPECT_EQ(state("r"), "not_downloaded 0 -");
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_TRUE(fs::is_directory(models_folder()));
    ASSERT_TRUE(remove("r"));
    EXPECT_EQ(state("r"), "not_downloaded 0 -");

    // The file deleted by hand: its empty folder still goes.
    ASSERT_TRUE(download("r"));
    fs::remove(file);
    ASSERT_TRUE(remove("r"));
    EXPECT_FALSE(fs::exists(file.parent_path()));

    // Neither file nor folder left.
    ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_models SET installed = 1, download_state = 'downloaded', local_path = ?1 "
                                "WHERE id = 'r'",
        (models_folder() / "gone" / "r.bin").string()));
    ASSERT_TRUE(remove("r"));
    EXPECT_EQ(state("r"), "not_downloaded 0 -");
}

TEST_F(Models, StoredPathsOutsideTheModelsOwnFolderRemoveNothing)
{
    auto const outside = m_dir / "outside";
    auto const victim = outside / "victim.bin";
    write_bytes(victim, "not a model");
    auto const sibling = models_folder() / "other" / "other.bin";
    write_bytes(sibling, "another model");
    fs::create_directories(models_folder() / "r");
    fs::create_directory_symlink(outside, models_folder() / "link");
    fs::create_symlink(victim, models_folder() / "r" / "r.bin");

    struct Row {
        int line;
        fs::path stored;
        bool link_removed; // the stored path is a link of ours to the outside file
    };
    Row const rows[] = {
        { __LINE__, victim, false },
        { __LINE__, models_folder() / "r" / ".." / ".." / ".." / ".." / "outside" / "victim.bin", false },
        { __LINE__, models_folder() / "link" / "victim.bin", false },
        { __LINE__, models_folder(), false },
        { __LINE__, models_folder() / ".", false },
        { __LINE__, m_dir / "data" / "ombrix", false },
        { __LINE__, outside, false },
        // Another model's file and folder are that model's.
        { __LINE__, sibling, false },
        { __LINE__, sibling.parent_path(), false },
        // A link inside is the model's file: it goes, and what it points at stays.
        { __LINE__, models_folder() / "r" / "r.bin", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        add({ .id = "r", .slug = "r", .url = "u", .installed = 1, .local_path = row.stored.string() });
        ASSERT_TRUE(remove("r"));
        EXPECT_EQ(state("r"), "not_downloaded 0 -");
        EXPECT_EQ(tests::read_bytes(victim), "not a model");
        EXPECT_EQ(tests::read_bytes(sibling), "another model");
        EXPECT_TRUE(fs::is_directory(models_folder()));
        EXPECT_TRUE(fs::is_symlink(models_folder() / "link"));
        EXPECT_EQ(fs::is_symlink(models_folder() / "r" / "r.bin"), !row.link_removed);
        ASSERT_TRUE(m_pool->execute("DELETE FROM ffmpeg_models"));
    }
    // With its link gone the model's folder was empty, so it went too.
    EXPECT_FALSE(fs::exists(models_folder() / "r"));
}

TEST_F(Models, ModelsSharingAFolderKeepEachOthersFiles)
{
    serve("one.bin", { { "size", 100 } });
    serve("two.bin", { { "size", 200 } });
    add({ .id = "first", .slug = "a b", .url = url("/models/one.bin") });
    add({ .id = "second", .slug = "a_b", .url = url("/models/two.bin") });
    auto const one = fs::path(download("first").value());
    auto const two = fs::path(download("second").value());
    auto const shared = models_folder() / "a_b";
    EXPECT_EQ(one.parent_path(), shared);
    EXPECT_EQ(two.parent_path(), shared);

    ASSERT_TRUE(remove("first"));
    EXPECT_FALSE(fs::exists(one));
    EXPECT_TRUE(tests::read_bytes(two) == pattern(200));
    EXPECT_EQ(state("second"), "downloaded 1 " + two.string());

    // A stored path that names the shared folder removes nothing in it.
    ASSERT_TRUE(m_pool->execute("UPDATE ffmpeg_models SET local_path = ?1 WHERE id = 'first'", shared.string()));
    ASSERT_TRUE(remove("first"));
    EXPECT_TRUE(tests::read_bytes(two) == pattern(200));

    ASSERT_TRUE(remove("second"));
    EXPECT_FALSE(fs::exists(shared));
}

}
}

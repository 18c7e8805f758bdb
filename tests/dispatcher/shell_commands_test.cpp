#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "src/commands/shell.hpp"
#include "src/commands/zip_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ombrix;
using tests::read_bytes;
using tests::write_bytes;
using commands::ClientLogReport;
using testing::HasSubstr;
using testing::StartsWith;

TEST(DeviceIdCommand, AnswersThisMachinesId)
{
    auto id = framework::Runtime::global().block_on(commands::get_device_id());
    if (!fs::exists("/etc/machine-id")) {
        EXPECT_THAT(id.error().message, StartsWith("failed to get device id: "));
        return;
    }
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_THAT(*id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Derived from the machine's id, never the id itself in any spelling.
    std::string raw;
    std::ifstream("/etc/machine-id") >> raw;
    std::string bare = *id;
    std::erase(bare, '-');
    EXPECT_NE(bare, raw);
    EXPECT_EQ(raw.find(bare.substr(0, 8)), std::string::npos);
    auto const again = framework::Runtime::global().block_on(commands::get_device_id());
    EXPECT_EQ(again.value(), *id);
}

TEST(ClientLog, LevelWords)
{
    using log::Level;
    struct Row {
        int line;
        std::string_view word;
        Level level;
    };
    Row const rows[] = {
        { __LINE__, "warn", Level::Warn },
        { __LINE__, "WARN", Level::Warn },
        { __LINE__, "Info", Level::Info },
        { __LINE__, "info", Level::Info },
        { __LINE__, "error", Level::Error },
        { __LINE__, "warning", Level::Error },
        { __LINE__, "debug", Level::Error },
        { __LINE__, "trace", Level::Error },
        { __LINE__, "", Level::Error },
        { __LINE__, " info", Level::Error },
        { __LINE__, "\xC4\xB0nfo", Level::Error }, // dotted capital I lowers to two characters
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(commands::client_log_level(row.word), row.level);
    }
}

TEST(ClientLog, MessagePieces)
{
    struct Row {
        int line;
        ClientLogReport report;
        std::string expected;
    };
    Row const rows[] = {
        { __LINE__, { .level = "WARN", .category = "js", .message = "boom" },
            "[CLIENT:js] boom | url= | ts=0 | stack= | meta=" },
        { __LINE__,
            { .level = "error", .category = "react", .message = "two\nlines", .stack = "at f\nat g", .url = "ombrix-app://localhost/#/",
                .meta = nlohmann::json::parse(R"({"b": 1, "a": [true, null]})"), .timestamp = 18446744073709551615u },
            "[CLIENT:react] two\nlines | url=ombrix-app://localhost/#/ | ts=18446744073709551615 | stack=at f\nat g | "
            "meta={\"a\":[true,null],\"b\":1}" },
        { __LINE__, { .level = "info", .category = "c", .message = "m", .meta = nlohmann::json("text") },
            "[CLIENT:c] m | url= | ts=0 | stack= | meta=\"text\"" },
        { __LINE__, { .level = "info", .category = "c", .message = "m", .meta = nlohmann::json(nullptr) },
            "[CLIENT:c] m | url= | ts=0 | stack= | meta=" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(commands::client_log_message(row.report), row.expected);
    }
}

TEST(ClientLog, EachFieldIsCapped)
{
    commands::ClientLogCaps const caps { .category = 4, .message = 2, .url = 3, .stack = 5, .meta = 4 };
    ClientLogReport report { .level = "error", .category = "category", .message = "h\xC3\xA9llo world",
        .stack = std::string(100'000, 's'), .url = "abc", .meta = nlohmann::json { 1, 2, 3 } };
    // A cut keeps the start and the end, and never splits a character ("é" is two bytes).
    EXPECT_EQ(commands::client_log_message(report, caps),
        "[CLIENT:cat...[4 bytes cut]...y] h...[10 bytes cut]...d | url=abc | ts=0 | stack=ssss...[99995 bytes cut]...s | "
        "meta=[1,...[3 bytes cut]...]");
    // With the shipped caps a report stays well below the log file's size.
    EXPECT_LT(commands::client_log_message(report).size(), 20'000u);
}

using ClientLogCommand = tests::TempFolder;

TEST_F(ClientLogCommand, WritesOneClientLineAtTheReportsLevel)
{
    auto settings = log::app_settings(m_dir);
    settings.to_stdout = false;
    log::install(log::Logger::create(std::move(settings)).value());
    auto& runtime = framework::Runtime::global();
    auto report = [](std::string level, std::string message) {
        return ClientLogReport { .level = std::move(level), .category = "js", .message = std::move(message) };
    };
    EXPECT_TRUE(runtime.block_on(commands::report_client_log(report("WARN", "first"))));
    EXPECT_TRUE(runtime.block_on(commands::report_client_log(report("Info", "second"))));
    EXPECT_TRUE(runtime.block_on(commands::report_client_log(report("debug", "third"))));
    log::install(log::Logger::create(log::LogSettings {}).value());

    std::istringstream lines(read_bytes(m_dir / "OmbriX.log"));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line.substr(22)); // past the date and time
    EXPECT_THAT(got,
        testing::ElementsAre("[WARN][ombrix_lib::commands] [CLIENT:js] first | url= | ts=0 | stack= | meta=",
            "[INFO][ombrix_lib::commands] [CLIENT:js] second | url= | ts=0 | stack= | meta=",
            "[ERROR][ombrix_lib::commands] [CLIENT:js] third | url= | ts=0 | stack= | meta="));
}

// ---- the log export

namespace {

struct ZipEntry {
    std::string name;
    std::string content;
    std::time_t mtime { 0 };
    mode_t mode { 0 };
};

std::vector<ZipEntry> read_zip(fs::path const& path)
{
    std::vector<ZipEntry> entries;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    EXPECT_EQ(archive_read_open_filename(reader, path.c_str(), 16384), ARCHIVE_OK) << archive_error_string(reader);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        ZipEntry out { archive_entry_pathname(entry), {}, archive_entry_mtime(entry), archive_entry_mode(entry) };
        char buffer[8192];
        for (la_ssize_t n; (n = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
            out.content.append(buffer, static_cast<std::size_t>(n));
        entries.push_back(std::move(out));
    }
    archive_read_free(reader);
    return entries;
}

std::uint16_t le16_at(std::string const& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}

class LogExport : public tests::TempFolder {
protected:
    commands::LogArchiveOptions options(std::int64_t now_ms = 1'700'000'000'123)
    {
        fs::create_directories(m_dir / "tmp");
        return { .log_dir = m_dir / "logs", .temp_dir = m_dir / "tmp", .now_ms = now_ms };
    }
};

TEST_F(LogExport, ZipsEveryFileWithOneUtcTime)
{
    // The DOS fields hold UTC whatever the machine's zone.
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    std::string const big(200'000, 'z');
    write_bytes(m_dir / "logs" / "OmbriX.log", "[2025-01-31][08:05:09][INFO][ombrix_lib] hello\n");
    write_bytes(m_dir / "logs" / "old" / "a.log", big);
    fs::create_directories(m_dir / "logs" / "empty");

    auto const before = std::time(nullptr);
    auto const path = commands::write_log_archive(options()).value();
    auto const after = std::time(nullptr);
    EXPECT_EQ(path, (m_dir / "tmp" / "ombrix-logs-1700000000.zip").string());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto entries = read_zip(path);
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "OmbriX.log");
    EXPECT_EQ(entries[0].content, read_bytes(m_dir / "logs" / "OmbriX.log"));
    EXPECT_EQ(entries[1].name, "old/a.log");
    EXPECT_EQ(entries[1].content, big);
    for (auto const& entry : entries)
        EXPECT_EQ(entry.mode, S_IFREG | 0644);

    // Read the DOS fields ourselves: the reader would turn them into local time.
    auto const bytes = read_bytes(path);
    EXPECT_EQ(le16_at(bytes, 8), 8) << "deflated";
    EXPECT_LT(bytes.size(), big.size() / 10) << "deflated";
    auto const time = le16_at(bytes, 10), date = le16_at(bytes, 12);
    std::tm utc {};
    utc.tm_year = (date >> 9) + 80;
    utc.tm_mon = ((date >> 5) & 0xF) - 1;
    utc.tm_mday = date & 0x1F;
    utc.tm_hour = time >> 11;
    utc.tm_min = (time >> 5) & 0x3F;
    utc.tm_sec = (time & 0x1F) * 2;
    auto const stamped = timegm(&utc);
    EXPECT_GE(stamped, before - 2);
    EXPECT_LE(stamped, after);
    for (auto const& entry : entries)
        EXPECT_EQ(entry.mtime, entries[0].mtime);
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(LogExport, NeverReusesAFileSomeoneElsePutThere)
{
    auto const opts = options();
    write_bytes(opts.log_dir / "OmbriX.log", "line\n");
    write_bytes(opts.temp_dir / "elsewhere", "precious");
    fs::create_symlink(opts.temp_dir / "elsewhere", opts.temp_dir / "ombrix-logs-1700000000.zip");
    write_bytes(opts.temp_dir / "ombrix-logs-1700000000-1.zip", "taken");

    auto const path = commands::write_log_archive(opts).value();
    EXPECT_EQ(path, (opts.temp_dir / "ombrix-logs-1700000000-2.zip").string());
    EXPECT_EQ(read_bytes(opts.temp_dir / "elsewhere"), "precious");
    EXPECT_EQ(read_bytes(opts.temp_dir / "ombrix-logs-1700000000-1.zip"), "taken");
    EXPECT_EQ(read_zip(path).size(), 1u);
}

TEST_F(LogExport, FailuresLeaveNoArchive)
{
    struct Row {
        int line;
        std::function<void(commands::LogArchiveOptions const&)> prepare;
        std::string text;
        bool binds_root { true };
    };
    Row const rows[] = {
        { __LINE__, [](auto const&) {}, "no log files found" },
        { __LINE__, [](auto const& o) { fs::create_directories(o.log_dir / "a" / "b"); }, "no log files found" },
        { __LINE__,
            [](auto const& o) {
                write_bytes(o.log_dir / "OmbriX.log", "x");
                write_bytes(o.log_dir / "locked.log", "x");
                fs::permissions(o.log_dir / "locked.log", fs::perms::none);
            },
            "open log file failed (", false },
        // A file that opens but cannot be read, for root too: the archive already exists
        // when the copy fails.
        { __LINE__,
            [](auto const& o) {
                write_bytes(o.log_dir / "OmbriX.log", "x");
                fs::create_symlink("/proc/self/mem", o.log_dir / "unreadable.log");
            },
            "zip write failed (" },
        { __LINE__,
            [](auto const& o) {
                write_bytes(o.log_dir / "OmbriX.log", "x");
                fs::remove(o.temp_dir);
            },
            "create zip failed: " },
        { __LINE__,
            [](auto const& o) {
                write_bytes(o.log_dir, "a file where the folder should be");
            },
            "create app_log_dir failed: " },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        if (!row.binds_root && ::geteuid() == 0)
            continue; // permissions do not bind root
        auto const opts = options();
        row.prepare(opts);
        auto result = commands::write_log_archive(opts);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message, StartsWith(row.text));
        EXPECT_TRUE(!fs::exists(opts.temp_dir) || fs::is_empty(opts.temp_dir));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
}

TEST(ZipTime, FieldsAreUtcAndClampedToTheDosRange)
{
    struct Row {
        int line;
        std::int64_t seconds;
        std::uint16_t time;
        std::uint16_t date;
    };
    constexpr std::uint16_t first_day = (1 << 5) | 1; // 1980-01-01
    Row const rows[] = {
        { __LINE__, 1700000000, (22 << 11) | (13 << 5) | (20 / 2), (43 << 9) | (11 << 5) | 14 }, // 2023-11-14 22:13:20
        { __LINE__, 315532800, 0, first_day }, // 1980-01-01 00:00:00
        { __LINE__, 315532799, 0, first_day }, // a second before 1980
        { __LINE__, 0, 0, first_day },
        { __LINE__, -86400, 0, first_day },
        { __LINE__, 4354819199, (23 << 11) | (59 << 5) | (58 / 2), (127 << 9) | (12 << 5) | 31 }, // 2107-12-31 23:59:58
        { __LINE__, 4354819200, 0, first_day }, // 2108
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const dos = commands::dos_time_utc(row.seconds);
        EXPECT_EQ(dos.time, row.time);
        EXPECT_EQ(dos.date, row.date);
    }
}

TEST_F(LogExport, TheWalkSkipsLinksToFolders)
{
    auto const opts = options();
    write_bytes(opts.log_dir / "OmbriX.log", "x");
    write_bytes(m_dir / "outside" / "secret.log", "x");
    fs::create_directory_symlink(m_dir / "outside", opts.log_dir / "linked");
    fs::create_directory_symlink(opts.log_dir, opts.log_dir / "loop");
    std::vector<fs::path> files;
    ASSERT_TRUE(commands::collect_log_files(opts.log_dir, files));
    EXPECT_THAT(files, testing::ElementsAre(opts.log_dir / "OmbriX.log"));
    // A folder that does not exist yet holds nothing and is no failure.
    files.clear();
    EXPECT_TRUE(commands::collect_log_files(m_dir / "nowhere", files));
    EXPECT_TRUE(files.empty());
}

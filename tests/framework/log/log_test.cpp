/*
 * Tests the log from the text of one line up to the command the page calls. Pure formatting and
 * escaping come first, then level filtering, then the file sink on its own, and last whole loggers
 * that write into a temporary folder. A record is filtered by target and level, escaped, stamped
 * and then written, so the tests compare complete output bytes, which also shows that dropped
 * records leave no trace. Tests that check exact stamps replace the clock in the settings, and the
 * page test must install its logger globally before it calls the command.
 */
#include "framework/log/log.hpp"
#include "framework/log/log_command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ombrix;
using tests::read_bytes;
using log::Level;

namespace {

// Makes a file of exactly `count` bytes, replacing what was there. The stream is a temporary, so
// it is flushed and closed before the function returns and the size on disk can be relied on at
// once.
void write_bytes(fs::path const& path, std::size_t count)
{
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// 2025-01-31 08:05:09.750 UTC
constexpr std::int64_t fixed_ms = 1738310709750;

}

// Kolkata is five and a half hours ahead of UTC, so a stamp made in local time would show 13:35:09
// in the first row instead of 08:05:09. `tzset` makes the C library pick up the changed variable.
TEST(LogFormat, LinesAreUtcZeroPaddedAnd24Hour)
{
    // The machine's zone must not leak into the stamp.
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    // `line` holds the row's own source line, which SCOPED_TRACE prints when an expectation fails
    // in the shared loop below.
    struct Row {
        int line;
        std::int64_t ms;
        Level level;
        std::string_view target;
        std::string expected;
    };
    // The first row's 750 ms are cut off, not rounded up to :10. The third is the epoch itself,
    // and the last two are one second apart across the start of a leap day.
    Row const rows[] = {
        { __LINE__, fixed_ms, Level::Info, "ombrix_lib", "[2025-01-31][08:05:09][INFO][ombrix_lib] hello\n" },
        { __LINE__, 1700000000000 + 13 * 3600'000, Level::Warn, "webview:x.js:3", "[2023-11-15][11:13:20][WARN][webview:x.js:3] hello\n" },
        { __LINE__, 0, Level::Error, "a::b", "[1970-01-01][00:00:00][ERROR][a::b] hello\n" },
        { __LINE__, 951782399000, Level::Debug, "t", "[2000-02-28][23:59:59][DEBUG][t] hello\n" },
        { __LINE__, 951782400000, Level::Trace, "t", "[2000-02-29][00:00:00][TRACE][t] hello\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(log::format_line(row.ms, row.level, row.target, "hello"), row.expected);
    }
    ::unsetenv("TZ");
    ::tzset();
}

// One record is one line, whatever a file name or page text inside it holds.
TEST(LogFormat, ControlCharactersAreEscaped)
{
    // `text` is a std::string, not a C string, because one row holds a NUL byte. That row passes
    // the length 8 explicitly, since the literal would otherwise end after "nul".
    struct Row {
        int line;
        std::string text;
        std::string escaped;
    };
    Row const rows[] = {
        { __LINE__, "plain \xE4\xB8\xAD\xE6\x96\x87 \\n stays", "plain \xE4\xB8\xAD\xE6\x96\x87 \\n stays" },
        { __LINE__, "a\nb\r\nc\td", "a\\nb\\r\\nc\\td" },
        { __LINE__, std::string("nul\0bell", 8) + "\a esc\x1b[31m del\x7f", "nul\\x00bell\\x07 esc\\x1b[31m del\\x7f" },
        { __LINE__, "nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9 \xC2\xA0", "nel\\u{85} ls\\u{2028} ps\\u{2029} \xC2\xA0" },
        // Bytes that are not UTF-8 pass as they are.
        { __LINE__, "\xFF\xC2\n", "\xFF\xC2\\n" },
        { __LINE__, "", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(log::escape_controls(row.text), row.escaped);
    }
    // The target is escaped as well as the message, so the only raw newline is the one that ends
    // the record.
    EXPECT_EQ(log::format_line(fixed_ms, Level::Info, "webview:a\nb", "x\r\n[2099-01-01][00:00:00][ERROR][ombrix_lib] y"),
        "[2025-01-31][08:05:09][INFO][webview:a\\nb] x\\r\\n[2099-01-01][00:00:00][ERROR][ombrix_lib] y\n");
}

TEST(LogFilter, TargetLevelsUseTheLongestPrefixBeforeASeparator)
{
    // No record is written here. With both outputs turned off, the logger serves only to answer
    // `enabled`.
    auto settings = log::app_settings({});
    settings.file_dir.reset();
    settings.to_stdout = false;
    // The shorter prefix is added first on purpose. If the first match won, `deep::a::b::c` would
    // get Trace and let Warn through, but the row below expects the Error level of the longer
    // prefix.
    settings.target_levels.emplace_back("deep::a", Level::Trace);
    settings.target_levels.emplace_back("deep::a::b", Level::Error);
    auto logger = log::Logger::create(std::move(settings)).value();
    struct Row {
        int line;
        Level level;
        std::string_view target;
        bool passes;
    };
    // Targets without an entry of their own fall back to Info, which is why Debug fails for
    // `ombrix_lib` and `webview`. `ombrix::sql::pool::x` is held to Warn, yet `ombrix::sqlite` and
    // `ombrix::sql:x` pass at Info because no full separator follows the shared text.
    Row const rows[] = {
        { __LINE__, Level::Info, "ombrix_lib", true },
        { __LINE__, Level::Debug, "ombrix_lib", false },
        { __LINE__, Level::Error, "ombrix_lib::commands", true },
        { __LINE__, Level::Warn, log::sql_query_target, true },
        { __LINE__, Level::Info, log::sql_query_target, false },
        { __LINE__, Level::Info, log::sql_target, false },
        { __LINE__, Level::Warn, "ombrix::sql::pool::x", true },
        { __LINE__, Level::Info, "ombrix::sql::pool::x", false },
        // Only a whole "::" part counts as a prefix.
        { __LINE__, Level::Info, "ombrix::sqlite", true },
        { __LINE__, Level::Info, "ombrix::sql:x", true },
        { __LINE__, Level::Trace, "deep::a::c", true },
        { __LINE__, Level::Warn, "deep::a::b::c", false },
        { __LINE__, Level::Error, "deep::a::b::c", true },
        { __LINE__, Level::Debug, "webview", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(logger->enabled(row.level, row.target), row.passes);
    }
}

using LogFile = tests::TempFolder;

TEST_F(LogFile, WritesPassingRecordsToStdoutAndTheFile)
{
    auto settings = log::app_settings(m_dir / "logs");
    settings.clock = [] { return fixed_ms; };
    auto logger = log::Logger::create(std::move(settings)).value();
    // Capturing starts before the first write and ends before the expectations, so their own
    // failure text does not get mixed into `out`.
    testing::internal::CaptureStdout();
    logger->write(Level::Info, "ombrix_lib", "setup complete");
    logger->write(Level::Debug, "ombrix_lib", "dropped");
    logger->write(Level::Info, log::sql_query_target, "dropped too");
    logger->write(Level::Warn, "ombrix_lib::commands", "two\nlines");
    auto const out = testing::internal::GetCapturedStdout();
    // Two of the four records pass, and both outputs get the same bytes. The newline inside the
    // message is written as a backslash and an n.
    std::string const expected = "[2025-01-31][08:05:09][INFO][ombrix_lib] setup complete\n"
                                 "[2025-01-31][08:05:09][WARN][ombrix_lib::commands] two\\nlines\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(read_bytes(m_dir / "logs" / "OmbriX.log"), expected);
}

TEST_F(LogFile, ANewRunAppendsUnlessTheFileIsFull)
{
    struct Row {
        int line;
        std::size_t existing;
        std::size_t kept;
    };
    // The limit itself counts as full: 39,999 bytes are kept, while 40,000 are emptied.
    Row const rows[] = { { __LINE__, 39'999, 39'999 }, { __LINE__, 40'000, 0 }, { __LINE__, 50'000, 0 } };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        write_bytes(m_dir / "OmbriX.log", row.existing);
        // Creating the sink is enough to empty a full file; no line has to be written first.
        auto sink = log::LogFileSink::create(m_dir / "OmbriX.log", 40'000).value();
        EXPECT_EQ(fs::file_size(m_dir / "OmbriX.log"), row.kept);
    }
}

TEST_F(LogFile, RotatesBeforeALineThatWouldPassTheLimit)
{
    auto const path = m_dir / "OmbriX.log";
    write_bytes(path, 39'990);
    auto sink = log::LogFileSink::create(path, 40'000).value();

    // With the newline added at each write, these make lines of 10 and 20 bytes.
    std::string const ten(9, 'a'), twenty(19, 'b');
    // 39,990 + 10 is exactly 40,000, so the line still fits. The 20 bytes that follow would make
    // 40,020, so the file is started anew and holds that line alone.
    ASSERT_TRUE(sink->write(ten + "\n"));
    EXPECT_EQ(fs::file_size(path), 40'000u) << "a line that just fits is appended";
    ASSERT_TRUE(sink->write(twenty + "\n"));
    EXPECT_EQ(read_bytes(path), twenty + "\n");

    // A line longer than the limit goes whole into a fresh file.
    std::string const huge(50'000, 'c');
    ASSERT_TRUE(sink->write(huge + "\n"));
    EXPECT_EQ(read_bytes(path), huge + "\n");
    // The file now stands at 50,001 bytes, already past the limit, so even a short line starts a
    // new one.
    ASSERT_TRUE(sink->write(ten + "\n"));
    EXPECT_EQ(read_bytes(path), ten + "\n");
}

TEST_F(LogFile, AFailedWriteKeepsTheLineForTheNextOne)
{
    auto const dir = m_dir / "logs";
    fs::create_directories(dir);
    // Leaves room for 5 bytes. The first line has 11, so its write has to rotate and meets the
    // missing folder; a line that fitted would not need to create a file.
    write_bytes(dir / "OmbriX.log", 39'995);
    auto sink = log::LogFileSink::create(dir / "OmbriX.log", 40'000).value();
    fs::remove_all(dir);

    // The rotation cannot create the new file while the folder is gone.
    EXPECT_FALSE(sink->write("first line\n"));
    fs::create_directories(dir);
    // One successful write brings out both lines, the kept one first, so a caller must not send a
    // line again after a failure.
    ASSERT_TRUE(sink->write("second line\n"));
    EXPECT_EQ(read_bytes(dir / "OmbriX.log"), "first line\nsecond line\n");
}

// The log is appended to across runs, but only while the path names a file of its own: what
// someone left there (a link to another file, a hard link, a FIFO) is replaced by a new
// file, never written through or waited on.
TEST_F(LogFile, WhatStandsAtThePathIsNeverWrittenThrough)
{
    auto const path = m_dir / "OmbriX.log";
    auto const other = m_dir / "other";
    for (std::string const kind : { "symlink", "dangling symlink", "hard link", "fifo" }) {
        SCOPED_TRACE(kind);
        // Removes the link or FIFO itself, not what it points to, so each kind starts from an
        // empty path.
        fs::remove(path);
        fs::remove(m_dir / "nowhere");
        // Written anew in each round, so that a change made through one kind of link cannot hide
        // in the next.
        tests::write_bytes(other, "someone else's");
        if (kind == "symlink")
            fs::create_symlink(other, path);
        else if (kind == "dangling symlink")
            fs::create_symlink(m_dir / "nowhere", path);
        else if (kind == "hard link")
            fs::create_hard_link(other, path);
        else
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // No reader ever comes to a FIFO: an open for writing would wait for ever.
        auto written = std::async(std::launch::async, [&]() -> Result<void> {
            auto sink = TRY(log::LogFileSink::create(path, 40'000));
            return sink->write("a line\n");
        });
        if (written.wait_for(tests::patience) != std::future_status::ready) {
            // A reader lets the writer go, so that the test ends.
            int const reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            // The reader stays open until the writer is done, since writing to a FIFO that has
            // lost its reader raises SIGPIPE. Without this release, the destructor of the future
            // would block as well.
            written.wait();
            ::close(reader);
            FAIL() << "the log waited on what stands at its path";
        }
        auto const result = written.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(read_bytes(other), "someone else's");
        // Shows that the dangling link was not followed to create its target.
        EXPECT_FALSE(fs::exists(m_dir / "nowhere"));
        struct stat info {};
        // `lstat` looks at the path itself. `stat` would follow a symlink and report the regular
        // file behind it.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // A link count of 1 rules out that the path is still a second name for `other`.
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(read_bytes(path), "a line\n");
    }
}

TEST_F(LogFile, SetupFailsWhenTheFolderCannotBeMade)
{
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the user has.
    write_bytes(m_dir / "file", 1);
    auto logger = log::Logger::create(log::app_settings(m_dir / "file" / "logs"));
    ASSERT_FALSE(logger);
}

TEST_F(LogFile, FileAndNewFoldersAreThisUsersOnly)
{
    tests::also_as_ordinary_user();
    auto const data = m_dir / "data";
    auto settings = log::app_settings(data / "com.ombrix" / "logs");
    // The first record takes 56 bytes and fits. The second has 200 bytes of message alone, so it
    // forces a new file, whose mode is then checked again.
    settings.max_file_size = 100;
    auto logger = log::Logger::create(std::move(settings)).value();
    logger->write(Level::Info, "ombrix_lib", "setup complete");
    auto const file = data / "com.ombrix" / "logs" / "OmbriX.log";
    // None of the three folders existed before, so their modes come from the logger's own setup.
    for (auto const& folder : { data, data / "com.ombrix", data / "com.ombrix" / "logs" })
        EXPECT_EQ(tests::mode_of(folder), 0700u) << folder;
    EXPECT_EQ(tests::mode_of(file), 0600u);
    // The file made anew when it is full.
    logger->write(Level::Info, "ombrix_lib", std::string(200, 'x'));
    EXPECT_THAT(read_bytes(file), testing::Not(testing::HasSubstr("setup complete")));
    EXPECT_EQ(tests::mode_of(file), 0600u);
}

TEST(LogFolder, IsUnderTheLocalDataFolder)
{
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(log::app_log_dir().value(), fs::path("/data/home/com.ombrix/logs"));
    ::unsetenv("XDG_DATA_HOME");
}

using LogCommand = tests::TempFolder;

TEST_F(LogCommand, PageRecordsPassTheSameFilter)
{
    auto settings = log::app_settings(m_dir);
    settings.to_stdout = false;
    settings.clock = [] { return fixed_ms; };
    // `log_command` takes only the arguments, so the record reaches this logger through the
    // installed one.
    log::install(log::Logger::create(std::move(settings)).value());
    struct Row {
        int line;
        nlohmann::json args;
        std::string error; // empty: answered null
    };
    // Levels 2 to 5 stand for Debug, Info, Warn and Error. The Debug row is answered with null
    // although the filter drops it, so the page cannot tell a dropped record from a written one.
    // Malformed arguments give an error that names the key at fault.
    Row const rows[] = {
        { __LINE__, { { "level", 2 }, { "message", "debug from the page" } }, "" },
        { __LINE__, { { "level", 4 }, { "message", "warned" }, { "location", "src/main.tsx:12" } }, "" },
        // A name from the page cannot forge a record of its own.
        { __LINE__, { { "level", 3 }, { "message", "opened a\n[2099-01-01][00:00:00][ERROR][ombrix_lib] forged.mp4" }, { "location", "x\ny" } }, "" },
        { __LINE__, { { "level", 5 }, { "message", "failed" }, { "file", "a.ts" }, { "line", 3 }, { "keyValues", { { "k", "v" } } } }, "" },
        { __LINE__, { { "level", 0 }, { "message", "x" } }, "invalid args `level` for command `log`: invalid value: integer `0`, expected a log level from 1 to 5" },
        { __LINE__, { { "level", 6 }, { "message", "x" } }, "invalid args `level` for command `log`: invalid value: integer `6`, expected a log level from 1 to 5" },
        { __LINE__, { { "level", "3" }, { "message", "x" } }, "invalid args `level` for command `log`: invalid type: string \"3\", expected a log level from 1 to 5" },
        { __LINE__, { { "message", "x" } }, "invalid args `level` for command `log`: command log missing required key level" },
        { __LINE__, { { "level", 3 } }, "invalid args `message` for command `log`: command log missing required key message" },
        { __LINE__, { { "level", 3 }, { "message", "x" }, { "keyValues", { { "k", 1 } } } }, "invalid args `keyValues` for command `log`: invalid type: integer `1`, expected a string" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto answer = log::log_command(row.args);
        if (row.error.empty())
            EXPECT_EQ(answer.value(), nullptr);
        else
            EXPECT_EQ(answer.error().message, row.error);
    }
    // The installed logger outlasts the test, so the one that writes into this test's folder is
    // replaced.
    log::install(log::Logger::create(log::LogSettings {}).value());
    // Of ten calls three leave a line. The location becomes part of the target after `webview:`,
    // while `file`, `line` and `keyValues` are accepted but not written. The row with a bad
    // `keyValues` has a valid level and message and still leaves nothing, so the check comes
    // before the write.
    EXPECT_EQ(read_bytes(m_dir / "OmbriX.log"), "[2025-01-31][08:05:09][WARN][webview:src/main.tsx:12] warned\n"
                                               "[2025-01-31][08:05:09][INFO][webview:x\\ny] opened a\\n[2099-01-01][00:00:00][ERROR][ombrix_lib] forged.mp4\n"
                                               "[2025-01-31][08:05:09][ERROR][webview] failed\n");
}

/*
 * Tests the shell commands for the device id, the page's log reports and the export of the log
 * folder as a ZIP archive. The export tests fill a temporary log folder, run the walk and the
 * writer over it, and read the archive back with libarchive, Python's zipfile and bsdtar, or
 * straight from its bytes. Times, names, modes, leftovers and error texts are checked, as are
 * files that vanish or change kind between the walk and their opening. Tests that change the
 * process's time zone or its installed logger put a default back at their end, since both are
 * shared by the whole process.
 */
#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "src/commands/shell.hpp"
#include "src/commands/zip_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ombrix;
using tests::read_bytes;
using tests::write_bytes;
using commands::ClientLogReport;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

TEST(DeviceIdCommand, AnswersThisMachinesId)
{
    auto id = framework::Runtime::global().block_on(commands::get_device_id());
    // A machine without this file cannot have an id derived from it, so there the test settles for
    // the failure text.
    if (!fs::exists("/etc/machine-id")) {
        EXPECT_THAT(id.error().message, StartsWith("failed to get device id: "));
        return;
    }
    ASSERT_TRUE(id.has_value()) << id.error().message;
    // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_THAT(*id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Derived from the machine's id, never the id itself in any spelling.
    std::string raw;
    // Reading with >> stops at white space, so the file's closing line break does not get into the
    // comparison.
    std::ifstream("/etc/machine-id") >> raw;
    std::string bare = *id;
    // The machine's id is written without hyphens, so they are taken out to compare digits with
    // digits.
    std::erase(bare, '-');
    EXPECT_NE(bare, raw);
    // Looks for the first group of eight digits anywhere in the machine's id, which catches a
    // result that was copied in part rather than in full.
    EXPECT_EQ(raw.find(bare.substr(0, 8)), std::string::npos);
    // The id has to be stable: a second call must derive the same value.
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
    // Just two words, in any mix of case, lower the level to Warn or Info. Everything else is an
    // Error, so "debug" is written louder than it was sent and " info" fails to match because
    // nothing is trimmed.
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
    // Absent fields still leave their label, so a line keeps its shape. An absent meta and a null
    // one look the same, while a JSON string keeps its quotes. Object keys come out sorted, "a"
    // before "b" though sent the other way round, and the timestamp is the largest 64-bit unsigned
    // value, which a signed number or a double could not carry.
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
    // The caps count bytes, and the note of the cut comes on top of them. "category" has 8 bytes:
    // with a cap of 4 it keeps "cat" and "y" and reports 4 cut. The message has 12 bytes, of which
    // "h" and "d" stay and 10 go. The url has exactly its cap of 3 and is left whole. The meta is
    // cut as serialized text, so 4 of the 7 bytes of "[1,2,3]" remain.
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
    // Keeps the test's own output free of the log lines; the file under m_dir is what gets
    // checked.
    settings.to_stdout = false;
    log::install(log::Logger::create(std::move(settings)).value());
    auto& runtime = framework::Runtime::global();
    auto report = [](std::string level, std::string message) {
        return ClientLogReport { .level = std::move(level), .category = "js", .message = std::move(message) };
    };
    EXPECT_TRUE(runtime.block_on(commands::report_client_log(report("WARN", "first"))));
    EXPECT_TRUE(runtime.block_on(commands::report_client_log(report("Info", "second"))));
    EXPECT_TRUE(runtime.block_on(commands::report_client_log(report("debug", "third"))));
    // The file logger is replaced before its file is read back.
    log::install(log::Logger::create(log::LogSettings {}).value());

    std::istringstream lines(read_bytes(m_dir / "OmbriX.log"));
    std::vector<std::string> got;
    // "[2025-01-31]" takes 12 characters and "[08:05:09]" 10, so 22 skips the part that changes
    // from run to run. A shorter line would make substr throw.
    for (std::string line; std::getline(lines, line);)
        got.push_back(line.substr(22)); // past the date and time
    EXPECT_THAT(got,
        testing::ElementsAre("[WARN][ombrix_lib::commands] [CLIENT:js] first | url= | ts=0 | stack= | meta=",
            "[INFO][ombrix_lib::commands] [CLIENT:js] second | url= | ts=0 | stack= | meta=",
            "[ERROR][ombrix_lib::commands] [CLIENT:js] third | url= | ts=0 | stack= | meta="));
}

// ---- the log export

namespace {

// An entry as libarchive reports it. Its mtime is already converted from the DOS fields with the
// local time zone, so it serves to compare entries with one another, not with a UTC clock.
struct ZipEntry {
    std::string name;
    std::string content;
    std::time_t mtime { 0 };
    mode_t mode { 0 };
};

// Returns the entries in the archive's order. A file that cannot be opened is recorded as a test
// failure and gives an empty list, so callers check the size before they index.
std::vector<ZipEntry> read_zip(fs::path const& path)
{
    std::vector<ZipEntry> entries;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    EXPECT_EQ(archive_read_open_filename(reader, path.c_str(), 16384), ARCHIVE_OK) << archive_error_string(reader);
    archive_entry* entry = nullptr;
    // Any result but ARCHIVE_OK ends the loop, the regular end and an error alike; a damaged
    // archive therefore shows as missing entries.
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        // The entry belongs to the reader and is reused for the next header, so its values are
        // copied out here.
        ZipEntry out { archive_entry_pathname(entry), {}, archive_entry_mtime(entry), archive_entry_mode(entry) };
        char buffer[8192];
        // Zero means the end of the entry's data and a negative count an error; both stop the
        // reading.
        for (la_ssize_t n; (n = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
            out.content.append(buffer, static_cast<std::size_t>(n));
        entries.push_back(std::move(out));
    }
    archive_read_free(reader);
    return entries;
}

// Reads two bytes, low one first: 0x08 0x00 gives 8. The casts to unsigned char keep a byte above
// 0x7F from spreading its sign over the high bits. The byte at at + 1 has to exist.
std::uint16_t le16_at(std::string const& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}

class LogExport : public tests::TempFolder {
protected:
    // Creates the temp folder but not the log folder, which a test fills or leaves missing as it
    // needs. The archive's name carries whole seconds: 1'700'000'000'123 ms becomes
    // ombrix-logs-1700000000.zip.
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
    // A run of one letter shrinks to almost nothing, so the size check below can tell a deflated
    // entry from a stored one.
    std::string const big(200'000, 'z');
    write_bytes(m_dir / "logs" / "OmbriX.log", "[2025-01-31][08:05:09][INFO][ombrix_lib] hello\n");
    write_bytes(m_dir / "logs" / "old" / "a.log", big);
    fs::create_directories(m_dir / "logs" / "empty");

    // The entries are stamped with the current time, not with now_ms, so the clock is read on both
    // sides of the call to bound it.
    auto const before = std::time(nullptr);
    auto const path = commands::write_log_archive(options()).value();
    auto const after = std::time(nullptr);
    EXPECT_EQ(path, (m_dir / "tmp" / "ombrix-logs-1700000000.zip").string());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Logs may hold private details, so the archive has to be readable by its owner alone,
    // although it lies in a temp folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto entries = read_zip(path);
    // The walk yields files in the system's order, which differs between machines; sorting makes
    // the index checks below stable.
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    // Two files, and nothing for the folder "empty": folders get no entries of their own.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "OmbriX.log");
    EXPECT_EQ(entries[0].content, read_bytes(m_dir / "logs" / "OmbriX.log"));
    EXPECT_EQ(entries[1].name, "old/a.log");
    EXPECT_EQ(entries[1].content, big);
    for (auto const& entry : entries)
        EXPECT_EQ(entry.mode, S_IFREG | 0644);

    // Read the DOS fields ourselves: the reader would turn them into local time.
    auto const bytes = read_bytes(path);
    // The first local header starts at byte 0 of the archive, with the method at offset 8, the
    // time at 10 and the date at 12. Method 8 is Deflate.
    EXPECT_EQ(le16_at(bytes, 8), 8) << "deflated";
    EXPECT_LT(bytes.size(), big.size() / 10) << "deflated";
    auto const time = le16_at(bytes, 10), date = le16_at(bytes, 12);
    std::tm utc {};
    // The date packs seven bits of year since 1980, four of month and five of day. For 2023-11-14
    // that is 43, 11 and 14; tm_year counts from 1900, hence 43 + 80 = 123, and tm_mon counts from
    // 0.
    utc.tm_year = (date >> 9) + 80;
    utc.tm_mon = ((date >> 5) & 0xF) - 1;
    utc.tm_mday = date & 0x1F;
    utc.tm_hour = time >> 11;
    utc.tm_min = (time >> 5) & 0x3F;
    // Five bits hold the seconds in steps of two, so an odd second is rounded down.
    utc.tm_sec = (time & 0x1F) * 2;
    // timegm reads the fields as UTC whatever TZ says; mktime would shift them by the zone set
    // above.
    auto const stamped = timegm(&utc);
    // The margin covers the rounding to two seconds, which can put the stamp just before the start
    // of the call.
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
    // The first name the export would choose is a link to another file. Opening it in the ordinary
    // way would follow the link and overwrite "precious".
    fs::create_symlink(opts.temp_dir / "elsewhere", opts.temp_dir / "ombrix-logs-1700000000.zip");
    write_bytes(opts.temp_dir / "ombrix-logs-1700000000-1.zip", "taken");

    auto const path = commands::write_log_archive(opts).value();
    // The plain name and -1 are both taken, so the search for a free name has to reach -2.
    EXPECT_EQ(path, (opts.temp_dir / "ombrix-logs-1700000000-2.zip").string());
    EXPECT_EQ(read_bytes(opts.temp_dir / "elsewhere"), "precious");
    EXPECT_EQ(read_bytes(opts.temp_dir / "ombrix-logs-1700000000-1.zip"), "taken");
    EXPECT_EQ(read_zip(path).size(), 1u);
}

// The first failure ends the export with its text. An archive already made stays, holding
// the entries written before the failure; before the archive exists nothing is left.
TEST_F(LogExport, AFailureEndsTheExportAndKeepsWhatWasWritten)
{
    struct Row {
        int line;
        // Runs on fresh options, with the temp folder made and the log folder still missing, and
        // sets up the fault.
        std::function<void(commands::LogArchiveOptions const&)> prepare;
        // With {LOG} for the log folder.
        std::string text;
        // The file whose failure ends the export, once the archive exists.
        std::string failing {};
        // Its entry was started before it failed.
        bool failing_entry { false };
        // False where the fault rests on file permissions, which root passes over; such a row is
        // skipped for root.
        bool binds_root { true };
    };
    Row const rows[] = {
        { __LINE__, [](auto const&) {}, "no log files found" },
        { __LINE__, [](auto const& o) { fs::create_directories(o.log_dir / "a" / "b"); }, "no log files found" },
        { __LINE__,
            [](auto const& o) {
                // A readable file beside the locked one lets the archive hold something if the
                // walk happens to list it first.
                write_bytes(o.log_dir / "OmbriX.log", "x");
                write_bytes(o.log_dir / "locked.log", "x");
                fs::permissions(o.log_dir / "locked.log", fs::perms::none);
            },
            "open log file failed ({LOG}/locked.log): Permission denied", "locked.log", true, false },
        // A file that opens but cannot be read, for root too.
        { __LINE__,
            [](auto const& o) {
                write_bytes(o.log_dir / "OmbriX.log", "x");
                // Opening this file works, but its reading starts at address 0 of the process,
                // where nothing is mapped, and fails with an I/O error. The failure thus comes
                // after the entry was begun.
                fs::create_symlink("/proc/self/mem", o.log_dir / "unreadable.log");
            },
            "zip write failed ({LOG}/unreadable.log): Input/output error", "unreadable.log", true },
        { __LINE__,
            [](auto const& o) {
                write_bytes(o.log_dir / "OmbriX.log", "x");
                // Without the temp folder the archive cannot be created, so the failure comes
                // before anything is written.
                fs::remove(o.temp_dir);
            },
            "create zip failed: " },
        { __LINE__, [](auto const& o) { write_bytes(o.log_dir, "a file where the folder should be"); }, "create app_log_dir failed: " },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        if (!row.binds_root && ::geteuid() == 0)
            continue; // permissions do not bind root
        auto const opts = options();
        row.prepare(opts);
        auto result = commands::write_log_archive(opts);
        ASSERT_FALSE(result);
        auto text = row.text;
        if (auto const at = text.find("{LOG}"); at != std::string::npos)
            text.replace(at, 5, opts.log_dir.string());
        // Rows without a failing file end before there is an archive. Their text is compared as a
        // prefix, because the system's own wording may follow it, and the temp folder must be
        // empty or gone.
        if (row.failing.empty()) {
            EXPECT_THAT(result.error().message, StartsWith(text));
            EXPECT_TRUE(!fs::exists(opts.temp_dir) || fs::is_empty(opts.temp_dir));
        } else {
            EXPECT_EQ(result.error().message, text);
            // In the system's listing order: what came before the failing file, and its
            // entry when it was started.
            std::vector<fs::path> files;
            // The same walk on the unchanged folder gives the order the export went through, which
            // the test cannot know beforehand.
            ASSERT_TRUE(commands::collect_log_files(opts.log_dir, files));
            std::vector<std::string> expected;
            for (auto const& file : files) {
                auto const name = file.filename().string();
                // The failing file is listed when its entry was begun, and the list ends there. A
                // walk of OmbriX.log, then locked.log expects both names; the reverse order
                // expects locked.log alone.
                if (name != row.failing || row.failing_entry)
                    expected.push_back(name);
                if (name == row.failing)
                    break;
            }
            auto const archive = opts.temp_dir / "ombrix-logs-1700000000.zip";
            ASSERT_TRUE(fs::exists(archive));
            EXPECT_EQ(std::distance(fs::directory_iterator(opts.temp_dir), fs::directory_iterator()), 1);
            std::vector<std::string> names;
            for (auto const& entry : read_zip(archive)) {
                names.push_back(entry.name);
                // Files written in full hold "x"; the entry that failed is there but empty.
                EXPECT_EQ(entry.content, entry.name == row.failing ? "" : "x");
            }
            EXPECT_EQ(names, expected);
        }
        // The next row starts from an empty folder; options() makes the temp folder again.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
}

// A file that went between the walk and its turn ends the export as any file that cannot
// be opened: its entry begun, the entries before it kept, none after it.
TEST_F(LogExport, AFileGoneBeforeItsTurnEndsTheExport)
{
    auto const opts = options();
    write_bytes(opts.log_dir / "OmbriX.log", "x");
    write_bytes(opts.log_dir / "after.log", "x");
    // gone.log is not created at all, which to the export looks the same as a file deleted after
    // the walk. Passing the list by hand also fixes the order, so one file stands before the gap
    // and one after it.
    std::vector<fs::path> const files { opts.log_dir / "OmbriX.log", opts.log_dir / "gone.log", opts.log_dir / "after.log" };
    auto const result = commands::write_log_archive(opts, files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "open log file failed (" + (opts.log_dir / "gone.log").string() + "): No such file or directory");
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto const& entry : read_zip(opts.temp_dir / "ombrix-logs-1700000000.zip"))
        kept.emplace_back(entry.name, entry.content);
    // The order is compared too, and after.log must be absent although it could have been read.
    EXPECT_THAT(kept, ElementsAre(std::pair<std::string, std::string> { "OmbriX.log", "x" }, std::pair<std::string, std::string> { "gone.log", "" }));
}

// What another program reads in an archive: each entry as Python's zipfile sees it, in the
// archive's order, and whether the archive carries any ZIP64 record.
struct ForeignEntry {
    std::string name;
    int method { 0 };
    std::vector<int> date_time;
    // The upper 16 bits of the external attributes, where an archive made on Unix keeps the file
    // type and permissions.
    int mode { 0 };
    // The system named as the entry's maker; 3 stands for Unix.
    int system { 0 };
    bool utf8_flag { false };
    bool zip64_extra { false };
    std::string content;
};

struct ForeignArchive {
    std::vector<ForeignEntry> entries;
    bool crc_ok { false };
    bool zip64_end { false };
};

ForeignArchive read_with_python(fs::path const& archive)
{
    // Extra fields are walked as records of a two-byte id, a two-byte length and the data; id 1
    // marks ZIP64 sizes, and the bytes PK 06 06 open the ZIP64 end record. testzip() checks the
    // CRC of the entries and gives None when they match. Contents travel as hex because JSON text
    // cannot carry arbitrary bytes.
    static constexpr std::string_view script = R"(
import json, sys, zipfile
path = sys.argv[1]
out = {"entries": [], "crc_ok": False, "zip64_end": b"PK\x06\x06" in open(path, "rb").read()}
with zipfile.ZipFile(path) as z:
    out["crc_ok"] = z.testzip() is None
    for info in z.infolist():
        extra, ids = info.extra, []
        while len(extra) >= 4:
            ids.append(int.from_bytes(extra[0:2], "little"))
            extra = extra[4 + int.from_bytes(extra[2:4], "little"):]
        out["entries"].append({"name": info.filename, "method": info.compress_type, "date_time": list(info.date_time),
            "mode": info.external_attr >> 16, "system": info.create_system, "utf8": bool(info.flag_bits & 0x800),
            "zip64": 1 in ids, "content": z.read(info).hex()})
print(json.dumps(out))
)";
    // A folder apart from the archive's, so that the script and its output do not turn up among
    // the files a test counts.
    tests::TempDir const dir { "ombrix-zipfile" };
    write_bytes(dir / "read.py", std::string(script));
    auto const out = dir / "out.json";
    ForeignArchive read;
    // The paths stand in single quotes for the shell, so they must not contain one. If Python
    // fails, the test is marked as failed and the result stays empty; callers have to check the
    // size before using front().
    if (std::system(fmt::format("/usr/bin/python3 '{}' '{}' > '{}'", (dir / "read.py").string(), archive.string(), out.string()).c_str()) != 0) {
        ADD_FAILURE() << "zipfile cannot read " << archive;
        return read;
    }
    auto const json = nlohmann::json::parse(read_bytes(out));
    read.crc_ok = json["crc_ok"];
    read.zip64_end = json["zip64_end"];
    for (auto const& entry : json["entries"]) {
        auto const hex = entry["content"].get<std::string>();
        std::string content;
        // Two hex digits make a byte: "7a" becomes 'z'.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            content += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        read.entries.push_back({ entry["name"], entry["method"], entry["date_time"].get<std::vector<int>>(), entry["mode"], entry["system"],
            entry["utf8"], entry["zip64"], std::move(content) });
    }
    return read;
}

// Collects a command's standard output as raw bytes, NULs included, so it also serves for binary
// entries. A command that ends with an error is recorded as a test failure, but what it printed is
// still returned.
std::string run_output(std::string const& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

// Gives the six numbers in the form of zipfile's date_time. Seconds are rounded down to even ones,
// as the archive stores them: 21 becomes 20.
std::vector<int> utc_fields(std::time_t t)
{
    std::tm utc {};
    gmtime_r(&t, &utc);
    return { utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec / 2 * 2 };
}

// bsdtar and Python's zipfile, neither of them the library that wrote it, read the export as
// it is meant: every file of the folder, deflated, its name relative to the folder, its bytes,
// rw-r--r-- made on Unix, one time for all in UTC, and no ZIP64 anywhere.
TEST_F(LogExport, OtherProgramsReadTheEntriesAsWritten)
{
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
    std::string const big(300'000, 'z');
    std::string binary;
    // The factor is odd, so the low byte runs through all 256 values in every 256 steps. The
    // content thus holds NULs, line breaks and bytes above 0x7F, which a text-minded reader or
    // writer would damage.
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>((i * 7919) & 0xFF);
    std::map<std::string, std::string> const files {
        { "OmbriX.log", "[2025-01-31][08:05:09][INFO][ombrix_lib] hello\n" },
        { "old/a.log", big },
        { "old/deeper/b.log", binary },
        { "journal/\xC3\xA9t\xC3\xA9.log", "accented\n" },
        { "empty.log", "" },
    };
    for (auto const& [name, content] : files)
        write_bytes(m_dir / "logs" / name, content);
    // Nested folders without a file must add nothing; the size check below would notice an extra
    // entry.
    fs::create_directories(m_dir / "logs" / "nothing" / "here");

    auto const before = std::time(nullptr);
    auto const path = commands::write_log_archive(options()).value();
    auto const after = std::time(nullptr);

    auto const python = read_with_python(path);
    EXPECT_TRUE(python.crc_ok);
    EXPECT_FALSE(python.zip64_end);
    // An ASSERT, because the code below takes front() of the list.
    ASSERT_EQ(python.entries.size(), files.size());
    std::map<std::string, std::string> read;
    for (auto const& entry : python.entries) {
        SCOPED_TRACE(entry.name);
        read[entry.name] = entry.content;
        EXPECT_EQ(entry.method, 8) << "Deflate";
        EXPECT_EQ(entry.mode, 0100644);
        EXPECT_EQ(entry.system, 3) << "made on Unix";
        EXPECT_FALSE(entry.zip64_extra);
        EXPECT_EQ(entry.date_time, python.entries.front().date_time);
        // The UTF-8 flag is expected just for the name with the accented letters, whose first byte
        // in UTF-8 is 0xC3; plain ASCII names go without it.
        EXPECT_EQ(entry.utf8_flag, entry.name.find('\xC3') != std::string::npos);
    }
    // Compares names and contents in one step; with the equal sizes checked above, a duplicate
    // name would leave a file missing here.
    EXPECT_EQ(read, files);
    auto const stamped = python.entries.front().date_time;
    // Vectors compare element by element, and the fields run from year to second, so this is a
    // comparison of times.
    EXPECT_TRUE(stamped >= utc_fields(before - 2) && stamped <= utc_fields(after)) << fmt::format("{}", fmt::join(stamped, " "));

    // bsdtar's listing (mode, owner, group, size, ..., name) and its bytes of each entry.
    std::istringstream listing(run_output(fmt::format("bsdtar -tvf '{}'", path)));
    std::set<std::string> listed;
    for (std::string line; std::getline(listing, line);) {
        EXPECT_THAT(line, StartsWith("-rw-r--r-- ")) << line;
        // The name is what follows the last space, which holds as long as the test's file names
        // contain none.
        listed.insert(line.substr(line.rfind(' ') + 1));
    }
    std::set<std::string> names;
    for (auto const& [name, content] : files) {
        names.insert(name);
        // bsdtar -O sends the entry to standard output, so nothing is unpacked to disk.
        EXPECT_EQ(run_output(fmt::format("bsdtar -xOf '{}' '{}'", path, name)), content) << name;
    }
    EXPECT_EQ(listed, names);
    ::unsetenv("TZ");
    ::tzset();
}

// The DOS fields hold the UTC fields of the time given, whatever the machine's zone, and a
// year the fields cannot hold is 1980-01-01 00:00:00 (never the library's own 2107 bound).
TEST_F(LogExport, EntryTimesAreUtcInEveryZoneAndOutOfRangeYearsAre1980)
{
    struct Row {
        int line;
        std::int64_t seconds;
        std::vector<int> fields;
    };
    std::vector<int> const first_day { 1980, 1, 1, 0, 0, 0 };
    // Edges of the DOS range: 315532800 is the first second of 1980 and the second before it falls
    // back to the same day. 4354819199 is the last second of 2107, read as 58 because seconds are
    // even, and one second later falls back to 1980. 1700000001 shows the same rounding, 21 to 20.
    Row const rows[] = {
        { __LINE__, 1700000000, { 2023, 11, 14, 22, 13, 20 } },
        { __LINE__, 1700000001, { 2023, 11, 14, 22, 13, 20 } },
        { __LINE__, 1719792000, { 2024, 7, 1, 0, 0, 0 } }, // summer time where there is one
        { __LINE__, 315532800, first_day },
        { __LINE__, 315532799, first_day },
        { __LINE__, 0, first_day },
        { __LINE__, -86400, first_day },
        { __LINE__, 4354819199, { 2107, 12, 31, 23, 59, 58 } },
        { __LINE__, 4354819200, first_day },
    };
    // The zones lie on both sides of UTC, some with offsets that are no whole hours and one 14
    // hours ahead, so a use of local time would move the hour, the minute or the day.
    for (auto const* zone : { "UTC0", "America/St_Johns", "Asia/Kathmandu", "Pacific/Kiritimati", "Europe/Berlin", "America/Los_Angeles" }) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        for (auto const& row : rows) {
            SCOPED_TRACE(fmt::format("{} at line {}", zone, row.line));
            auto const file = m_dir / "time.zip";
            // The file is cut to zero length for each round, so the reader cannot meet an entry of
            // the round before.
            int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            {
                // The inner block ends the writer's life before the descriptor it writes to is
                // closed.
                auto zip = commands::ZipWriter::create(fd, row.seconds);
                ASSERT_TRUE(zip.has_value()) << zip.error().message;
                ASSERT_TRUE(zip->start_entry("a.log").has_value());
                ASSERT_TRUE(zip->write("x", 1).has_value());
                ASSERT_TRUE(zip->finish().has_value());
            }
            ::close(fd);
            auto const read = read_with_python(file);
            ASSERT_EQ(read.entries.size(), 1u);
            EXPECT_EQ(read.entries[0].date_time, row.fields);
        }
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(LogExport, TheWalkSkipsLinksToFolders)
{
    auto const opts = options();
    write_bytes(opts.log_dir / "OmbriX.log", "x");
    write_bytes(m_dir / "outside" / "secret.log", "x");
    fs::create_directory_symlink(m_dir / "outside", opts.log_dir / "linked");
    // This link leads back to the log folder itself; a walk that followed it would come round to
    // the same files again.
    fs::create_directory_symlink(opts.log_dir, opts.log_dir / "loop");
    std::vector<fs::path> files;
    ASSERT_TRUE(commands::collect_log_files(opts.log_dir, files));
    EXPECT_THAT(files, testing::ElementsAre(opts.log_dir / "OmbriX.log"));
    // A folder that does not exist yet holds nothing and is no failure.
    files.clear();
    // The result is a success with an empty list, so a missing folder can later be reported as
    // having no log files.
    EXPECT_TRUE(commands::collect_log_files(m_dir / "nowhere", files));
    EXPECT_TRUE(files.empty());
}

// A backslash is a character of a name here, not a separator: turned into a slash it must not
// make an entry that climbs out of the folder it is unpacked into, or starts at the root.
TEST_F(LogExport, NoEntryNameLeavesTheFolderItIsUnpackedInto)
{
    auto const opts = options();
    // Paths below the log folder; '/' is a real folder.
    std::string const names[] = { "..\\..\\escape.log", "\\etc\\cron.log", "old/..\\..\\up.log", "a\\\\b.log", ".\\dot.log",
        "sub/x\\..\\..", "fine\\nested.log" };
    // Each file holds its own name, and parent folders such as "sub" come from the real slashes.
    for (auto const& name : names)
        write_bytes(opts.log_dir / name, name);
    auto const path = commands::write_log_archive(opts).value();
    auto const python = read_with_python(path);
    // As many entries as files: a troublesome name is changed, not dropped.
    EXPECT_EQ(python.entries.size(), std::size(names));
    auto const listed = run_output(fmt::format("bsdtar -tf '{}'", path));
    std::istringstream lines(listed);
    std::vector<std::string> bsdtar_names;
    for (std::string line; std::getline(lines, line);)
        bsdtar_names.push_back(line);
    // Both lists are checked because readers may clean names themselves, and one that does would
    // hide a bad name from the test.
    for (auto const* reader : { "zipfile", "bsdtar" }) {
        std::vector<std::string> read;
        if (std::string_view(reader) == "zipfile")
            for (auto const& entry : python.entries)
                read.push_back(entry.name);
        else
            read = bsdtar_names;
        for (auto const& name : read) {
            SCOPED_TRACE(fmt::format("{}: {}", reader, name));
            EXPECT_FALSE(name.starts_with('/'));
            std::istringstream parts(name);
            // Splits at the slashes, so a doubled one shows as an empty part: "a//b" gives "a", ""
            // and "b". A part ".." would climb out of the folder.
            for (std::string part; std::getline(parts, part, '/');)
                EXPECT_TRUE(!part.empty() && part != "." && part != "..") << part;
        }
    }
    // Shows that backslashes do become slashes where the result is harmless, so the checks above
    // are not passed by leaving names as they were.
    EXPECT_NE(listed.find("fine/nested.log"), std::string::npos) << listed;
}

// A file of the walk that is something else by the time it is opened (the folder is the
// user's, and a task may write into it) is left out, as the walk leaves such a thing out: a
// FIFO without a writer, a link to one, a socket, a device, a folder. None of them holds the
// export up.
TEST_F(LogExport, WhatIsNoLongerARegularFileWhenOpenedIsLeftOut)
{
    auto const opts = options();
    write_bytes(opts.log_dir / "OmbriX.log", "kept\n");
    std::vector<std::pair<std::string, std::function<void(fs::path const&)>>> const swaps {
        { "fifo.log", [](fs::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); } },
        { "linked-fifo.log",
            [&](fs::path const& path) {
                // The FIFO lies outside the log folder, so only the link to it is in the list of
                // files.
                ASSERT_EQ(::mkfifo((m_dir / "elsewhere.fifo").c_str(), 0600), 0);
                fs::create_symlink(m_dir / "elsewhere.fifo", path);
            } },
        { "socket.log",
            [](fs::path const& path) {
                sockaddr_un address { .sun_family = AF_UNIX, .sun_path = {} };
                // Strictly smaller, to leave room for the closing NUL that strcpy writes.
                ASSERT_LT(path.string().size(), sizeof address.sun_path);
                std::strcpy(address.sun_path, path.c_str());
                int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // bind creates the socket's file, which stays in the folder after the descriptor
                // is closed.
                ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                ::close(fd);
            } },
        { "device.log", [](fs::path const& path) { fs::create_symlink("/dev/null", path); } },
        { "folder.log", [](fs::path const& path) { fs::create_directory(path); } },
    };
    // At this point they are regular files, so the walk lists them; the swap comes after it.
    for (auto const& [name, swap] : swaps)
        write_bytes(opts.log_dir / name, "a regular file while the walk looks\n");
    std::vector<fs::path> files;
    ASSERT_TRUE(commands::collect_log_files(opts.log_dir, files));
    ASSERT_EQ(files.size(), swaps.size() + 1);
    for (auto const& [name, swap] : swaps) {
        // The name has to be free first, since creating a FIFO, a socket or a link fails where
        // something already exists.
        fs::remove(opts.log_dir / name);
        swap(opts.log_dir / name);
    }

    // Runs on its own thread so that an export stuck in an open can be noticed instead of stopping
    // the test run.
    auto exported = std::async(std::launch::async, [&] { return commands::write_log_archive(opts, files); });
    // Bounded for a loaded machine; then a writer lets a waiting open go on.
    if (exported.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the export waits on a FIFO";
        // Opening for writing without blocking succeeds only when a reader waits on the FIFO, and
        // then releases it; otherwise it gives -1, which close merely refuses. Without this the
        // get() below would wait for good.
        for (auto const* fifo : { "fifo.log", "linked-fifo.log" })
            ::close(::open((opts.log_dir / fifo).c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto const path = exported.get();
    ASSERT_TRUE(path.has_value()) << path.error().message;
    auto const entries = read_zip(*path);
    // Left out means no entry at all, not an empty one.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "OmbriX.log");
    EXPECT_EQ(entries[0].content, "kept\n");

    // Nothing regular left: nothing to export, and no archive.
    fs::remove(*path);
    // The list still names the five swapped paths, so it is not empty: the export has to find out
    // by opening them that nothing is left to write.
    std::erase(files, opts.log_dir / "OmbriX.log");
    auto const none = commands::write_log_archive(opts, files);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "no log files found");
    EXPECT_TRUE(fs::is_empty(opts.temp_dir));
}

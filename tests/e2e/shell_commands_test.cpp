// The shell's own commands, called by the page of the real window.

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::e2e::AppOptions;
using ombrix::e2e::AppSession;
using testing::HasSubstr;

// Lists the entry names of a zip. A file that cannot be opened gives an empty list, which then
// fails the caller's check for the log's name.
std::vector<std::string> zip_names(fs::path const& path)
{
    std::vector<std::string> names;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_filename(reader, path.c_str(), 16384) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        // The entry belongs to the reader and is reused by the next header, so each name is copied
        // into a string at once. Moving to the next header skips the entry's data.
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
            names.emplace_back(archive_entry_pathname(entry));
    }
    // Needed after a failed open too; it closes the file and releases the reader.
    archive_read_free(reader);
    return names;
}

TEST(ShellCommands, ThePageGetsTheirAnswers)
{
    ombrix::tests::TempDir const temp_dir { "ombrix-e2e-tmp" };
    fs::path const& temp = temp_dir.path();
    AppOptions options;
    // Points the app's temporary files at a folder of the test's own, where the exported archive
    // is expected below.
    options.env["TMPDIR"] = temp.string();
    auto app = AppSession::start(std::move(options));

    // The calls are awaited one after another, so the log messages are sent before the archive is
    // exported. Rejections become text in an error field and do not stop the script.
    auto const answers = app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));
        return {
            deviceId: await settle(ipc.invoke("get_device_id", {})),
            report: await settle(ipc.invoke("report_client_log", {
                log: { level: "WARN", category: "e2e", message: "reported from the page", meta: { b: 1, a: [true, null] } } })),
            pageLog: await settle(ipc.invoke("plugin:log|log", { level: 4, message: "page warning", location: "e2e.js:1" })),
            pageDebug: await settle(ipc.invoke("plugin:log|log", { level: 2, message: "page debug" })),
            archive: await settle(ipc.invoke("export_logs_archive", {})),
            missing: await settle(ipc.invoke("report_client_log", {})),
            malformed: await settle(ipc.invoke("report_client_log", { log: { level: "info", category: "x", message: 5 } })),
            unknown: await settle(ipc.invoke("no_such_command", {})),
        };
    )JS");

    auto const& id = answers["deviceId"];
    // The device id depends on this file, so a machine without it must get the error instead. The
    // pattern is that of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a
    // or b.
    if (fs::exists("/etc/machine-id"))
        EXPECT_THAT(id["value"].get<std::string>(), testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    else
        EXPECT_THAT(id["error"].get<std::string>(), testing::StartsWith("failed to get device id: "));
    // Comparing the whole object also proves that there is no error field.
    EXPECT_EQ(answers["report"], json::parse(R"({"value":null})"));
    EXPECT_EQ(answers["pageLog"], json::parse(R"({"value":null})"));
    EXPECT_EQ(answers["missing"]["error"],
        "invalid args `log` for command `report_client_log`: command report_client_log missing required key log");
    // A field of the wrong type is refused with another text than the absent log argument above.
    EXPECT_EQ(answers["malformed"]["error"],
        "invalid args `log` for command `report_client_log`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(answers["unknown"]["error"], "Command no_such_command not found");

    // A failed export has no string here, so get throws and the test fails at this line.
    auto const archive = fs::path(answers["archive"]["value"].get<std::string>());
    EXPECT_EQ(archive.parent_path(), temp);
    EXPECT_THAT(archive.filename().string(), testing::MatchesRegex("ombrix-logs-[0-9]+\\.zip"));
    EXPECT_THAT(zip_names(archive), testing::Contains("OmbriX.log"));

    // Read while the app still runs, so the lines must reach the file without waiting for its
    // exit.
    auto const log = ombrix::tests::read_bytes(app->home() / "data" / "com.ombrix" / "logs" / "OmbriX.log");
    EXPECT_THAT(log, HasSubstr("[INFO][ombrix_lib] app setup complete\n"));
    // The page sent meta with b before a, and the log holds the keys sorted. The url, ts and stack
    // it left out appear as empty, 0 and empty.
    EXPECT_THAT(log, HasSubstr("[WARN][ombrix_lib::commands] [CLIENT:e2e] reported from the page | url= | ts=0 | "
                                     "stack= | meta={\"a\":[true,null],\"b\":1}\n"));
    EXPECT_THAT(log, HasSubstr("[WARN][webview:e2e.js:1] page warning\n"));
    // The level 4 message is logged as WARN, while the one sent with level 2 must not reach the
    // file.
    EXPECT_THAT(log, testing::Not(HasSubstr("page debug")));
    app->stop();
}

}

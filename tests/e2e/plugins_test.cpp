// The framework plugins the page calls, in the real window.

#include "tests/support/recording_opener.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"
#include "tests/support/xdotool.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ombrix::e2e::AppSession;
using ombrix::e2e::xdotool;
using nlohmann::json;
namespace fs = std::filesystem;

// A folder standing in for the user's home, with a clip in it.
struct Home {
    // Both members are initialised before this body runs, so root already names the temporary
    // folder. The single byte written here is the size of 1 that the stat check expects.
    Home()
    {
        fs::create_directories(root / "clips");
        std::ofstream(root / "clips/first clip.mp4") << "x";
    }
    // Must stay declared before root, which is initialised from it.
    ombrix::tests::TempDir m_temp { "ombrix-e2e-user" };
    fs::path const root = m_temp.path();
};

// Puts every call to the page in one script, then checks each answer: commands without a grant,
// commands that are not found, paths inside and outside the home, and links to open.
TEST(Plugins, TheGrantDecidesAndGrantedCommandsAnswer)
{
    // The home and the opener are declared before the app, so they are destroyed after it and
    // outlive its use of them.
    Home home;
    ombrix::tests::RecordingOpener opener;
    auto app = AppSession::start({ .env = { { "HOME", home.root.string() }, { "PATH", std::getenv("PATH") },
                                       { "OMBRIX_TEST_RECORD", opener.record().string() } } });
    // settle turns a rejection into an error field, so one refused call does not end the script
    // before the others are made. The home path comes in as the first script argument.
    auto const answers = app->run_async(R"JS(
        const ipc = window.__OMBRIX_IPC__;
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        const [home] = args;
        return {
            setTitle: await settle(ipc.invoke("plugin:window|set_title", { title: "x" })),
            exit: await settle(ipc.invoke("plugin:process|exit", { code: 3 })),
            register: await settle(ipc.invoke("plugin:deep-link|register", { protocol: "ombrix" })),
            scopeKey: await settle(ipc.invoke("plugin:fs|scope-app-index", {})),
            unusedGrant: await settle(ipc.invoke("plugin:path|basename", { path: "/a/b" })),
            downloads: await settle(ipc.invoke("plugin:path|resolve_directory", { directory: 7 })),
            name: await settle(ipc.invoke("plugin:app|version", {})),
            readHome: await settle(ipc.invoke("plugin:fs|read_dir", { path: home + "/clips" })),
            readEtc: await settle(ipc.invoke("plugin:fs|read_dir", { path: "/etc" })),
            traversal: await settle(ipc.invoke("plugin:fs|stat", { path: home + "/../../etc/passwd" })),
            statClip: await settle(ipc.invoke("plugin:fs|stat", { path: "clips/first clip.mp4", options: { baseDir: 21 } })),
            openFile: await settle(ipc.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })),
            openWeb: await settle(ipc.invoke("plugin:opener|open_url", { url: "https://example.test/sign-in" })),
            revealSingle: await settle(ipc.invoke("plugin:opener|reveal_item_in_dir", { path: home + "/clips/first clip.mp4" })),
            deepLink: await settle(ipc.invoke("plugin:deep-link|get_current", {})),
        };
    )JS",
        json::array({ home.root.string() }));
    EXPECT_EQ(answers["setTitle"]["error"], "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(answers["exit"]["error"], "Command plugin:process|exit not allowed by ACL");
    EXPECT_EQ(answers["register"]["error"], "Command plugin:deep-link|register not allowed by ACL");
    // This text differs from the three refusals above, which separates a command that is not found
    // from one the grant does not allow.
    EXPECT_EQ(answers["scopeKey"]["error"], "Command plugin:fs|scope-app-index not found");
    EXPECT_EQ(answers["unusedGrant"]["error"], "Command plugin:path|basename not found");
    // Home creates only the clips folder, so the path is expected without the fixture having made
    // Downloads.
    EXPECT_EQ(answers["downloads"]["value"], (home.root / "Downloads").string());
    // A fixed text: it has to change together with the app's version.
    EXPECT_EQ(answers["name"]["value"], "0.1.7");
    // The whole list is compared, so another file put into clips by Home would break this check.
    EXPECT_EQ(answers["readHome"]["value"], json::parse(R"([{"name":"first clip.mp4","isDirectory":false,"isFile":true,"isSymlink":false}])"));
    EXPECT_EQ(answers["readEtc"]["error"], "forbidden path: /etc");
    // Only the start is compared, since the rest depends on the temporary folder. With a home of
    // /tmp/x, the two steps up would lead to /etc/passwd.
    EXPECT_THAT(answers["traversal"]["error"].get<std::string>(), testing::StartsWith("forbidden path: "));
    // The script gave a relative path with a base directory, so a size of 1 shows that it was
    // resolved to the clip under the home.
    EXPECT_EQ(answers["statClip"]["value"]["size"], 1);
    EXPECT_EQ(answers["openFile"]["error"], "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(answers["openWeb"]["value"], nullptr);
    // The page's single-path form is refused with the text that makes it retry with a list.
    EXPECT_EQ(answers["revealSingle"]["error"],
        "invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key paths");
    // This app was started without a link, so the answer is null and not an empty list; the next
    // test covers a start with one.
    EXPECT_EQ(answers["deepLink"]["value"], nullptr);
    // Exactly one call may be recorded: the web address was opened, and neither the refused file
    // address nor the refused reveal reached the opener.
    EXPECT_THAT(opener.calls(), testing::ElementsAre("xdg-open [https://example.test/sign-in]"));
}

// The link is passed as a command line argument and must come back whole, query included, as the
// only element of a list.
TEST(Plugins, DeepLinkOfTheStartIsCurrent)
{
    std::string const url = "ombrix://auth/callback?code=abc&state=xyz";
    auto app = AppSession::start({ .args = { url } });
    EXPECT_EQ(app->run_async(R"JS(return await window.__OMBRIX_IPC__.invoke("plugin:deep-link|get_current", {});)JS"), json::array({ url }));
}

TEST(Plugins, OpenDialogReturnsThePathPickedInTheRealChooser)
{
    Home home;
    auto app = AppSession::start({ .env = { { "HOME", home.root.string() } } });
    // The dialog's promise settles only after the chooser closes, so the script does not wait for
    // it. It returns null at once and leaves the outcome in window.__picked, which frees the test
    // to drive the chooser with keys.
    app->execute(R"JS(
        window.__picked = undefined;
        window.__OMBRIX_IPC__.invoke("plugin:dialog|open", { options: {
            title: "Pick a clip", multiple: false, directory: false,
            filters: [{ name: "Video", extensions: ["mp4", "mkv"] }] } })
          .then((value) => { window.__picked = { value }; }, (error) => { window.__picked = { error }; });
        return null;
    )JS");
    auto const clip = (home.root / "clips/first clip.mp4").string();
    // Keys reach the chooser only once it is on screen and has the focus; a window that is
    // mapped but not yet viewable refuses the focus.
    ASSERT_EQ(xdotool({ "search", "--sync", "--onlyvisible", "--name", "^Pick a clip$" }), 0) << "the chooser did not appear";
    ASSERT_EQ(xdotool({ "search", "--onlyvisible", "--name", "^Pick a clip$", "windowfocus", "--sync" }), 0)
        << "the chooser did not take the focus";
    // Typing a path opens the chooser's location entry; Return picks the file.
    xdotool({ "key", "--delay", "50", "ctrl+l" });
    xdotool({ "type", "--delay", "20", clip });
    // Taken before Return, while the chooser still shows the typed path.
    app->screenshot("dialog-open-typed");
    xdotool({ "key", "Return" });
    // An error ends this wait as well as a value does, so a failed dialog shows up in the
    // comparison below with its error.
    auto const picked = ombrix::e2e::page_snapshot_when(*app, "window.__picked ?? null", "seen !== null");
    EXPECT_EQ(picked.value, json({ { "value", clip } }));
}

}

// Signing in from the account menu in the real window: the "browser" is a test program
// registered as the URL opener; it follows the stand-in's authorize redirect and starts the
// program a second time with the callback, as the desktop does for the deep link.

#include "platform/secret_store.hpp"
#include "tests/support/secret_service.hpp"
#include "tests/support/look.hpp"
#include "tests/support/shell_page.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::e2e::AppSession;
using ombrix::e2e::looks;
using ombrix::e2e::page_waits_for;

fs::path const program = ombrix::e2e::shipped_binary();

// Waits for the go file to name its sign-in's state (so that the dialog can be looked at
// while it waits, and cancelled sign-ins end here), then asks the authorize page over plain
// bash TCP, without following its redirect, and hands the redirect's target to a second
// start of the program, or to that many starts at once (a double click on the prompt).
void write_browser(fs::path const& home, int deliveries = 1)
{
    fs::create_directories(home / "bin");
    std::ofstream script(home / "bin" / "xdg-open");
    script << "#!/bin/bash\n"
              "log='" << (home / "browser.log").string() << "'\n"
              "printf 'open %s\\n' \"$1\" >> \"$log\"\n"
              "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([0-9a-f]*\\).*/\\1/p')\n"
              "for i in $(seq 600); do [ \"$(cat '" << (home / "go").string() << "' 2>/dev/null)\" = \"$state\" ] && break; sleep 0.1; done\n"
              "[ \"$(cat '" << (home / "go").string() << "' 2>/dev/null)\" = \"$state\" ] || exit 0\n"
              "rest=\"${1#http://}\"; hostport=\"${rest%%/*}\"; path=\"/${rest#*/}\"\n"
              "exec 3<>\"/dev/tcp/${hostport%%:*}/${hostport##*:}\"\n"
              "printf 'GET %s HTTP/1.1\\r\\nHost: %s\\r\\nConnection: close\\r\\n\\r\\n' \"$path\" \"$hostport\" >&3\n"
              "location=$(tr -d '\\r' <&3 | sed -n 's/^[Ll]ocation: //p' | head -n 1)\n"
              "printf 'callback %s\\n' \"$location\" >> \"$log\"\n";
    if (deliveries == 1) {
        script << "exec '" << program.string() << "' \"$location\"\n";
    } else {
        for (int i = 0; i < deliveries; ++i)
            script << "'" << program.string() << "' \"$location\" &\n";
        script << "wait\nprintf 'delivered\\n' >> \"$log\"\n";
    }
    script.close();
    fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
}

// Every file below folder that holds needle.
std::vector<fs::path> files_holding(fs::path const& folder, std::string const& needle)
{
    std::vector<fs::path> found;
    for (auto const& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file())
            continue;
        // Plain reads: a file that the running web process holds may refuse them.
        int const fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string content;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            content.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        if (content.find(needle) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// The open account menu's texts.
constexpr char const* menu_texts = R"JS((() => {
    const text = (slot) => document.querySelector(`[data-slot="${slot}"]`)?.textContent ?? null;
    return { name: text("user-menu-name"), email: text("user-menu-email"), basic: text("user-menu-basic"),
             logout: text("user-menu-logout") };
})())JS";

void click(AppSession& app, std::string const& selector)
{
    app.execute("document.querySelector(arguments[0]).click(); return null;", json::array({ selector }));
}

void open_menu(AppSession& app)
{
    ombrix::e2e::press(app, "[data-slot=\"user-menu-trigger\"]");
    ASSERT_TRUE(page_waits_for(app, "document.querySelector('[data-slot=\"user-menu\"]') && document.getAnimations().every((a) => a.playState !== 'running')"));
}

void close_menu(AppSession& app)
{
    app.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return null;");
    ASSERT_TRUE(page_waits_for(app, "!document.querySelector('[data-slot=\"user-menu\"]')"));
}

bool log_holds(fs::path const& path, std::string const& needle)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

int token_requests(ombrix::tests::StandInServer& server)
{
    int count = 0;
    for (auto const& request : server.requests())
        count += request.value("path", "") == "/api/auth/token";
    return count;
}

}

TEST(SignIn, FromTheMenuThroughTheBrowserAndOutAgain)
{
    ombrix::tests::TempDir const temp { "ombrix-signin" };
    fs::path const& home = temp.path();
    auto keyring = ombrix::tests::SecretService::start(home / "keyring");
    auto server = ombrix::tests::StandInServer::start();
    server->control("signin", { { "user", { { "id", "u-42" }, { "name", "测试 用户" }, { "email", "tester@example.test" } } } });
    write_browser(home);

    auto app = AppSession::start({ .env = { { "OMBRIX_BASE_API_URL", server->base_url() },
                                       { "DBUS_SESSION_BUS_ADDRESS", keyring->bus_address() },
                                       { "PATH", (home / "bin").string() + ":" + std::getenv("PATH") } },
        .home = home / "app" });
    ASSERT_TRUE(ombrix::e2e::shell_settles(*app));

    // The dialog, idle and then waiting for the callback, in both languages and themes.
    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/"));
        ASSERT_TRUE(page_waits_for(*app, look.themed() + " && document.querySelector('[data-slot=\"user-menu-login\"]')?.textContent === '"
                + look.text("Sign In", "登录") + "'"));
        ASSERT_TRUE(ombrix::e2e::shell_settles(*app));
        click(*app, "[data-slot=\"user-menu-login\"]");
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"auth-dialog\"]') && document.getAnimations().every((a) => a.playState !== 'running')"));
        app->screenshot("signin-dialog-" + name);
        click(*app, "[data-slot=\"auth-dialog\"] [data-slot=\"browser-login\"]");
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"auth-dialog\"]')?.dataset.stateName === 'pending_callback'"));
        app->screenshot("signin-dialog-waiting-" + name);
        click(*app, "[data-slot=\"cancel-login\"]");
        ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"auth-dialog\"]')?.dataset.stateName === 'idle'"));
    }

    // The real sign-in, in English.
    ASSERT_TRUE(ombrix::e2e::reload_after(*app, "location.hash = '#/?lng=en';"));
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"user-menu-login\"]')?.textContent === 'Sign In'"));
    ASSERT_TRUE(ombrix::e2e::shell_settles(*app));
    app->execute("document.querySelector('[data-slot=\"user-menu-login\"]').focus(); return null;");
    click(*app, "[data-slot=\"user-menu-login\"]");
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"browser-login\"]')"));
    click(*app, "[data-slot=\"browser-login\"]");
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"auth-dialog\"]')?.dataset.stateName === 'pending_callback'"));
    // The browser was opened once per look above, and once now.
    std::string opened;
    for (int i = 0, count = 0; i < 1200 && count <= int(std::size(looks)); ++i) {
        std::ifstream log(home / "browser.log");
        count = 0;
        for (std::string line; std::getline(log, line);)
            if (line.starts_with("open ")) {
                opened = line;
                ++count;
            }
        if (count <= int(std::size(looks)))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto const state_at = opened.find("state=") + 6;
    // Written whole, then moved in, so that no waiting browser reads half of it.
    std::ofstream(home / "go.part") << opened.substr(state_at, 32);
    fs::rename(home / "go.part", home / "go");
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"user-menu-trigger\"]') && !document.querySelector('[data-slot=\"auth-dialog\"]')"));
    // The Sign In that opened the dialog is gone, and while the profile loads a disabled spinner
    // holds its place: the focus goes to the account menu or the page's heading, never the body.
    auto const focused = ombrix::e2e::page_snapshot_when(*app,
        "({ focused: document.activeElement?.dataset?.slot ?? document.activeElement?.tagName ?? null })",
        "seen.focused === 'user-menu-trigger' || seen.focused === 'H1'", 10);
    EXPECT_TRUE(focused) << focused.value.dump();

    open_menu(*app);
    // The server's profile, not the token's identity.
    auto const profile = ombrix::e2e::page_snapshot_when(*app, menu_texts,
        ombrix::e2e::seen_has({ { "name", "测试 用户" }, { "email", "tester@example.test" }, { "basic", nullptr } }));
    EXPECT_TRUE(profile) << profile.value;
    app->screenshot("signin-menu-after-sign-in");
    close_menu(*app);
    // One callback, one exchange: the forwarded start reached the page by one road.
    EXPECT_EQ(token_requests(*server), 1);

    // The tokens are in the Secret Service, and nowhere in local storage or the data folder.
    auto const access = ombrix::platform::secret_lookup("auth:desktop:access_token");
    ASSERT_TRUE(access && *access) << (access ? "no token" : access.error().message);
    EXPECT_TRUE((*access)->starts_with("at-"));
    auto const refresh = ombrix::platform::secret_lookup("auth:desktop:refresh_token");
    ASSERT_TRUE(refresh && *refresh);
    EXPECT_EQ(app->execute("return Object.keys(localStorage).filter((k) => k.startsWith('auth:'));"), json::array());
    EXPECT_EQ(files_holding(home / "app", **access), std::vector<fs::path> {});
    EXPECT_EQ(files_holding(home / "app", **refresh), std::vector<fs::path> {});

    // The menu in both languages and themes, signed in.
    for (auto const look : looks) {
        std::string const name = look.name();
        SCOPED_TRACE(name);
        ASSERT_TRUE(ombrix::e2e::show_in(*app, look, "/"));
        ASSERT_TRUE(page_waits_for(*app, look.themed() + " && document.querySelector('[data-slot=\"user-menu-trigger\"]')"));
        ASSERT_TRUE(ombrix::e2e::shell_settles(*app));
        open_menu(*app);
        auto const menu = ombrix::e2e::page_snapshot_when(*app, menu_texts,
            ombrix::e2e::seen_has({ { "logout", look.text("Sign Out", "退出登录") } }));
        EXPECT_TRUE(menu) << menu.value;
        app->screenshot("signin-menu-" + name);
        close_menu(*app);
    }

    // Sign-out clears the store.
    open_menu(*app);
    app->execute(R"JS(
        const item = document.querySelector('[data-slot="user-menu-logout"]');
        item.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
        item.click();
        return null;
    )JS");
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"user-menu-login\"]')"));
    // The removals reach the keyring one after the other.
    std::vector<std::string> kept;
    for (int i = 0; i < 1200; ++i) {
        kept.clear();
        for (auto key : { "auth:desktop:access_token", "auth:desktop:refresh_token", "auth:desktop:id_token", "auth:desktop:expires_at" }) {
            auto const left = ombrix::platform::secret_lookup(key);
            ASSERT_TRUE(left) << left.error().message;
            if (*left)
                kept.push_back(key);
        }
        if (kept.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(kept, std::vector<std::string> {});
    bool signed_out_at_server = false;
    for (auto const& request : server->requests())
        signed_out_at_server |= request.value("path", "") == "/api/auth/sign-out";
    EXPECT_TRUE(signed_out_at_server);
    app->stop();
    keyring.reset();
}

// The browser hands one callback to two starts at once: the page trades its code once, and
// drops the second delivery with a log line.
TEST(SignIn, OneCallbackDeliveredTwiceMakesOneTokenRequest)
{
    ombrix::tests::TempDir const temp { "ombrix-signin-twice" };
    fs::path const& home = temp.path();
    auto keyring = ombrix::tests::SecretService::start(home / "keyring");
    auto server = ombrix::tests::StandInServer::start();
    server->control("signin", { { "user", { { "id", "u-7" }, { "name", "Twice" }, { "email", "twice@example.test" } } } });
    write_browser(home, 2);

    auto app = AppSession::start({ .env = { { "OMBRIX_BASE_API_URL", server->base_url() },
                                       { "DBUS_SESSION_BUS_ADDRESS", keyring->bus_address() },
                                       { "PATH", (home / "bin").string() + ":" + std::getenv("PATH") } },
        .home = home / "app" });
    ASSERT_TRUE(ombrix::e2e::shell_settles(*app));
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"user-menu-login\"]')"));
    click(*app, "[data-slot=\"user-menu-login\"]");
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"browser-login\"]')"));
    click(*app, "[data-slot=\"browser-login\"]");
    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"auth-dialog\"]')?.dataset.stateName === 'pending_callback'"));
    std::string opened;
    for (int i = 0; i < 1200 && opened.empty(); ++i) {
        std::ifstream log(home / "browser.log");
        for (std::string line; std::getline(log, line);)
            if (line.starts_with("open "))
                opened = line;
        if (opened.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(opened.find("state="), std::string::npos);
    std::ofstream(home / "go.part") << opened.substr(opened.find("state=") + 6, 32);
    fs::rename(home / "go.part", home / "go");

    ASSERT_TRUE(page_waits_for(*app, "document.querySelector('[data-slot=\"user-menu-trigger\"]') && !document.querySelector('[data-slot=\"auth-dialog\"]')"));
    // Both starts have handed their command line over and gone; the page has seen both.
    bool delivered = false, dropped = false;
    for (int i = 0; i < 600 && !(delivered && dropped); ++i) {
        delivered = log_holds(home / "browser.log", "delivered");
        dropped = !files_holding(home / "app", "a callback whose code is already traded is dropped").empty();
        if (!(delivered && dropped))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(token_requests(*server), 1);
    app->stop();
    keyring.reset();
}

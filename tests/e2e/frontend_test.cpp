// The front end in the real window: start-up, its lines in the application log, and the
// language choice across a restart.

#include "tests/support/webdriver.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ombrix::e2e::AppOptions;
using ombrix::e2e::AppSession;
using testing::HasSubstr;

// Polls a page condition (a JS expression) for up to 20 s; true once it holds.
bool page_waits_for(AppSession& app, std::string const& condition)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            auto const held = app.run_async("const deadline = Date.now() + 20000;\n"
                                            "while (Date.now() < deadline) {\n"
                                            "  if (" + condition + ") return true;\n"
                                            "  await new Promise((r) => setTimeout(r, 100));\n"
                                            "}\n"
                                            "return false;");
            if (held == true)
                return true;
        } catch (std::exception const&) {
            // The page may be between documents (a reload); try again.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::string read_log(AppSession const& app)
{
    std::ifstream in(app.home() / "data" / "com.ombrix" / "logs" / "OmbriX.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool log_waits_for(AppSession const& app, std::string const& needle)
{
    for (int i = 0; i < 100; ++i) {
        if (read_log(app).find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

constexpr char const* shell_with_home = "document.querySelector('[data-slot=\"app-shell\"]') && "
                                        "document.querySelector('[data-page=\"home\"]')";

TEST(Frontend, BootsIntoTheShellWithTheHomePage)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, shell_with_home));
    EXPECT_EQ(app->execute("return document.querySelector('.loader-wrapper') === null "
                           "|| !!document.querySelector('[data-slot=\"app-shell\"]');"),
        true);
    app->screenshot("frontend-home");
}

TEST(Frontend, UnknownPathShowsTheCrashPage)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, shell_with_home));
    app->execute("location.hash = '#/nowhere'; return null;");
    ASSERT_TRUE(page_waits_for(*app, "document.body.innerText.includes('返回首页')"));
    EXPECT_EQ(app->execute("return document.querySelector('[data-slot=\"app-shell\"]') === null;"), true);
    EXPECT_TRUE(log_waits_for(*app, "Route Error Caught:"));
}

TEST(Frontend, ConsoleLinesAndUncaughtErrorsReachTheLog)
{
    auto app = AppSession::start();
    ASSERT_TRUE(page_waits_for(*app, shell_with_home));
    app->execute(R"JS(
        console.warn("e2e console warning");
        console.log("e2e plain log line");
        console.debug("e2e debug line");
        setTimeout(() => { throw new Error("e2e uncaught failure"); }, 0);
        return null;
    )JS");
    EXPECT_TRUE(log_waits_for(*app, "e2e uncaught failure"));
    auto const log = read_log(*app);
    EXPECT_THAT(log, testing::ContainsRegex("\\[WARN\\]\\[webview[^]]*\\] e2e console warning\n"));
    EXPECT_THAT(log, HasSubstr("[CLIENT:js]"));
    EXPECT_THAT(log, testing::Not(HasSubstr("e2e plain log line")));
    EXPECT_THAT(log, testing::Not(HasSubstr("e2e debug line")));
}

TEST(Frontend, ChineseSurvivesARestart)
{
    std::string pattern = (fs::temp_directory_path() / "ombrix-e2e-lang-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path const home = pattern;
    {
        auto first = AppSession::start({ .home = home });
        ASSERT_TRUE(page_waits_for(*first, shell_with_home));
        EXPECT_TRUE(page_waits_for(*first, "document.body.innerText.includes('Home')"));
        // The address query is the first source of the detection order; the choice is then stored.
        first->execute("location.hash = '#/?lng=zh'; location.reload(); return null;");
        ASSERT_TRUE(page_waits_for(*first, "document.body.innerText.includes('首页')"));
        first->stop();
    }
    {
        auto second = AppSession::start({ .home = home });
        ASSERT_TRUE(page_waits_for(*second, shell_with_home));
        EXPECT_TRUE(page_waits_for(*second, "document.body.innerText.includes('首页')"));
        EXPECT_EQ(second->execute("return location.hash.includes('lng');"), false);
        second->screenshot("frontend-zh-after-restart");
    }
    fs::remove_all(home);
}

}

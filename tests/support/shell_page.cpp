#include "tests/support/shell_page.hpp"

#include <chrono>
#include <thread>

namespace ombrix::e2e {

bool page_waits_for(AppSession& app, std::string const& condition, int seconds)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            auto const held = app.run_async("const deadline = Date.now() + 10000;\n"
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

bool reload_after(AppSession& app, std::string const& script)
{
    app.execute(script + "\nwindow.__ombrixOldDocument = true; location.reload(); return null;");
    return page_waits_for(app, "window.__ombrixOldDocument === undefined && document.readyState === 'complete'");
}

}

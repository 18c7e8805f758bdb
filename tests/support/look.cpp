#include "tests/support/look.hpp"

#include "tests/support/shell_page.hpp"

namespace ombrix::e2e {

bool show_in(AppSession& app, Look look, std::string const& route, nlohmann::json const& query)
{
    // The address is replaced without a navigation, so the router never starts loading a page
    // the reload then cuts off.
    return reload_after(app,
        "localStorage.setItem('theme', arguments[0]);\n"
        "const extra = Object.entries(arguments[3]).map(([key, value]) => '&' + key + '=' + encodeURIComponent(value)).join('');\n"
        "history.replaceState(null, '', '#' + arguments[2] + '?lng=' + arguments[1] + extra);",
        nlohmann::json::array({ look.theme, look.language, route, query }));
}

}

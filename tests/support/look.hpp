#pragma once
// The languages and themes the window tests show each page in, and the step that opens a
// page in one of them.

#include "tests/support/webdriver.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ombrix::e2e {

struct Look {
    char const* language;
    char const* theme;

    // "en-light": for traces and screenshot names.
    std::string name() const { return std::string(language) + "-" + theme; }
    // Of an English and a Chinese text, the one in the look's language.
    char const* text(char const* english, char const* chinese) const
    {
        return std::string_view(language) == "zh" ? chinese : english;
    }
    // A JS expression, true once the document wears the look's theme.
    std::string themed() const { return std::string("document.documentElement.classList.contains('") + theme + "')"; }
};

// Each language in each theme.
inline constexpr Look looks[] = { { "en", "light" }, { "zh", "dark" }, { "en", "dark" }, { "zh", "light" } };

// Reloads into route ("/ffmpeg/model-manager") in the look's language and theme; query adds
// address parameters after the language (values encoded). True once the new document has
// loaded; what it shows is for the caller to wait for.
bool show_in(AppSession& app, Look look, std::string const& route, nlohmann::json const& query = nlohmann::json::object());

}

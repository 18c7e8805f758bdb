#pragma once
// The API base of the maker's server, shared by the page's requests, the sign-in exchange
// and the update check.

#include <string>
#include <string_view>

namespace ombrix::config {

// "https://api.example.com:8443/v1/" -> "https://api.example.com:8443". Empty for anything
// that is not a plain https address or a plain http address of a loopback host, so that no
// setting can add a policy directive of its own or send a token in the clear.
std::string api_origin(std::string_view url);

// The base with one final "/" removed, or empty when it has no such origin.
std::string checked_api_base(std::string_view url);

// OMBRIX_BASE_API_URL when it is set at run time (tests point one build at a loopback
// stand-in), otherwise the value the build was made with (VITE_BASE_API_URL); checked as
// above, empty when neither is usable. Read anew on every call.
std::string api_base();

// A page script that hands api_base() to the page as window.__OMBRIX_API_BASE__, read-only.
std::string api_base_page_script();

}

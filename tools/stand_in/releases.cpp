// The release description at /api/app/latest and the package it points to.
//
// POST /__control/releases {switches} replaces every switch:
//   "version":   the offered version (default "0.1.7", the shipped one: nothing newer)
//   "notes":     the release notes (default "Bug fixes."; null is served as null)
//   "pub_date":  default "2026-12-01T00:00:00Z"
//   "mandatory": any JSON value, served as it is (default false)
//   "package":   path of the file served at /releases/package (default: a small text)
//   "signature": the Base64 text served as the package's signature (default ""); a package
//                is signed with the trusted comment
//                "file:ombrix\tos:linux\tarch:<x86_64|aarch64>\tversion:<version>", which names
//                the product, the system and machine it is built for and the version the
//                description offers
//   "fail":      "status"  answer /api/app/latest with "status" (default 500)
//                "not_json" a 200 whose body is not JSON
//                "raw"      a 200 whose body is the text of "body"
//                "cut_package" announce the whole package and close after half of it
//                "stall_package" the same, but wait "delay_ms" (default 10000) before closing
// A fresh start offers the shipped version.

#include "tools/stand_in/stand_in.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace ombrix::stand_in {

namespace {

std::mutex state_mutex;
json current = json::object();

json switches()
{
    std::lock_guard lock(state_mutex);
    return current;
}

std::string package_bytes(json const& s)
{
    auto const path = text_switch(s, "package", "");
    if (path.empty())
        return "stand-in package\n";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void serve_latest(httplib::Request const& request, httplib::Response& response)
{
    auto const s = switches();
    auto const fail = text_switch(s, "fail", "");
    if (fail == "status")
        return reply_json(response, envelope(nullptr, 1, "stand-in failure"), int_switch(s, "status", 500));
    if (fail == "not_json") {
        response.set_content("<html><body>not json</body></html>", "text/html");
        return;
    }
    if (fail == "raw") {
        response.set_content(text_switch(s, "body", ""), "application/json");
        return;
    }
    auto const package = "http://" + request.get_header_value("Host") + "/releases/package";
    json const entry = { { "url", package }, { "signature", text_switch(s, "signature", "") } };
    json body = {
        { "version", text_switch(s, "version", "0.1.7") },
        { "notes", s.contains("notes") ? s["notes"] : json("Bug fixes.") },
        { "pub_date", text_switch(s, "pub_date", "2026-12-01T00:00:00Z") },
        { "mandatory", s.contains("mandatory") ? s["mandatory"] : json(false) },
        { "platforms", { { "linux-x86_64", entry }, { "linux-aarch64", entry } } },
    };
    reply_json(response, body);
}

void serve_package(httplib::Response& response)
{
    auto const s = switches();
    auto bytes = package_bytes(s);
    auto const fail = text_switch(s, "fail", "");
    if (fail == "cut_package" || fail == "stall_package") {
        auto const size = bytes.size();
        auto const stall = std::chrono::milliseconds(fail == "stall_package" ? int_switch(s, "delay_ms", 10'000) : 0);
        response.set_content_provider(size, "application/octet-stream",
            [bytes = std::move(bytes), stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0)
                    return sink.write(bytes.data(), bytes.size() / 2);
                std::this_thread::sleep_for(stall);
                return false;
            });
        return;
    }
    response.set_content(std::move(bytes), "application/octet-stream");
}

}

bool const registered = register_family({
    .name = "releases",
    .install =
        [](httplib::Server& server) {
            server.Get("/api/app/latest", serve_latest);
            server.Get("/releases/package", [](httplib::Request const&, httplib::Response& response) { serve_package(response); });
        },
    .control =
        [](json const& posted) -> std::optional<std::string> {
            if (!posted.is_object())
                return "the switches of releases must be an object";
            std::lock_guard lock(state_mutex);
            current = posted;
            return std::nullopt;
        },
    .reset =
        [] {
            std::lock_guard lock(state_mutex);
            current = json::object();
        },
});

}

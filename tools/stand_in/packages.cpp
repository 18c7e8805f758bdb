// Build archives for the catalogue's download links, served at a pace a test chooses.
//
//   GET /builds/<name>   the bytes registered under <name>, with a Content-Length; 404 otherwise
//
// POST /__control/packages {"files": {...}, "pace": {...}}, either key optional:
//   "files": {"<name>": "<path>"}  serve the file at <path> under <name>; the bytes are read
//                                   when posted, so the test may remove its file afterwards.
//                                   Names already registered and not posted stay.
//   "pace":  {"bytes": N, "every_ms": M}  send N bytes (default 16384), then wait M ms
//                                   (default 100) before the next N, so a client sees the
//                                   download move; {} or a fresh start sends the body at once.

#include "tools/stand_in/stand_in.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace ombrix::stand_in {

namespace {

struct Pace {
    std::size_t bytes { 0 };
    std::chrono::milliseconds every { 0 };
};

std::mutex state_mutex;
std::map<std::string, std::shared_ptr<std::string const>, std::less<>> files;
Pace pace;

std::optional<std::string> read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

void serve(httplib::Request const& request, httplib::Response& response)
{
    std::shared_ptr<std::string const> body;
    Pace chosen;
    {
        std::lock_guard lock(state_mutex);
        auto const found = files.find(request.matches[1].str());
        if (found == files.end())
            return reply_json(response, { { "error", "no such build" } }, 404);
        body = found->second;
        chosen = pace;
    }
    if (chosen.bytes == 0) {
        response.set_content(*body, "application/octet-stream");
        return;
    }
    response.set_content_provider(body->size(), "application/octet-stream",
        [body, chosen](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0)
                std::this_thread::sleep_for(chosen.every);
            return sink.write(body->data() + offset, std::min(chosen.bytes, body->size() - offset));
        });
}

std::optional<std::string> control(json const& posted)
{
    std::map<std::string, std::shared_ptr<std::string const>, std::less<>> read;
    std::optional<Pace> next_pace;
    for (auto const& [key, value] : posted.items()) {
        if (key == "files") {
            if (!value.is_object())
                return "files must map names to paths";
            for (auto const& [name, path] : value.items()) {
                if (name.empty() || name.find('/') != std::string::npos || !path.is_string())
                    return "files must map names to paths";
                auto bytes = read_file(path.get<std::string>());
                if (!bytes)
                    return "cannot read " + path.get<std::string>();
                read[name] = std::make_shared<std::string const>(std::move(*bytes));
            }
        } else if (key == "pace") {
            if (!value.is_object())
                return "pace must be an object";
            next_pace = value.empty() ? Pace {}
                                      : Pace { .bytes = static_cast<std::size_t>(std::max(1, int_switch(value, "bytes", 16'384))),
                                            .every = std::chrono::milliseconds(std::max(0, int_switch(value, "every_ms", 100))) };
        } else {
            return "unknown packages switch: " + key;
        }
    }
    std::lock_guard lock(state_mutex);
    for (auto& [name, bytes] : read)
        files[name] = std::move(bytes);
    if (next_pace)
        pace = *next_pace;
    return std::nullopt;
}

bool const registered = register_family({
    .name = "packages",
    .install = [](httplib::Server& server) { server.Get(R"(/builds/([^/]+))", serve); },
    .control = control,
    .reset =
        [] {
            std::lock_guard lock(state_mutex);
            files.clear();
            pace = {};
        },
});

}

}

// Model files: GET /models/<name> serves a file of any name, so that a test database can
// point its model rows here.
//
// POST /__control/models {"files": {"<name>": {switches}, ...}} replaces the switches of the
// files named; a file not named keeps its own. Switches of one file:
//   "size":        body length in bytes (default 100000); the body repeats "a" to "z"
//   "body":        a text served as the body in place of the pattern
//   "fail":        "status"  answer with "status" (default 404) and a short text
//                  "empty"   200 with an empty body and Content-Length 0
//                  "break"   announce the whole length, send "break_after" bytes (default
//                            half), then drop the connection
//   "chunked":     true: no Content-Length, the body in chunked pieces
//   "throttle_ms": wait this long before each piece of "piece_bytes" (default 16384)
// The query is ignored: /models/x.bin?download=true is the file x.bin.
// A fresh start serves every name with the default switches.

#include "tools/stand_in/stand_in.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ombrix::stand_in {

namespace {

std::mutex state_mutex;
std::map<std::string, json, std::less<>> switches_of;

json switches(std::string_view name)
{
    std::lock_guard lock(state_mutex);
    auto const found = switches_of.find(name);
    return found == switches_of.end() ? json::object() : found->second;
}

std::string pattern_body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return body;
}

void serve(std::string const& name, httplib::Response& response)
{
    auto const s = switches(name);
    auto const fail = text_switch(s, "fail", "");
    if (fail == "status") {
        response.status = int_switch(s, "status", 404);
        response.set_content("stand-in: no such model file", "text/plain");
        return;
    }
    auto body = std::make_shared<std::string const>(s.contains("body") && s["body"].is_string()
            ? s["body"].get<std::string>()
            : pattern_body(static_cast<std::size_t>(std::max(0, int_switch(s, "size", 100'000)))));
    if (fail == "empty")
        body = std::make_shared<std::string const>();

    auto const throttle = std::chrono::milliseconds(int_switch(s, "throttle_ms", 0));
    auto const piece = static_cast<std::size_t>(std::max(1, int_switch(s, "piece_bytes", 16 * 1024)));
    // Past this offset the connection is dropped.
    auto const stop_at = fail == "break"
        ? static_cast<std::size_t>(std::max(0, int_switch(s, "break_after", static_cast<int>(body->size() / 2))))
        : body->size();

    auto write_piece = [body, throttle, piece, stop_at](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= stop_at)
            return false;
        if (throttle.count() > 0)
            std::this_thread::sleep_for(throttle);
        auto const n = std::min({ piece, body->size() - offset, stop_at - offset });
        return sink.write(body->data() + offset, n);
    };
    if (s.value("chunked", false)) {
        response.set_chunked_content_provider("application/octet-stream",
            [body, write_piece](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                return write_piece(offset, sink);
            });
        return;
    }
    if (body->empty()) {
        response.set_content("", "application/octet-stream");
        return;
    }
    response.set_content_provider(body->size(), "application/octet-stream",
        [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write_piece(offset, sink); });
}

std::optional<std::string> control(json const& posted)
{
    for (auto const& [key, value] : posted.items()) {
        if (key != "files")
            return "unknown models switch: " + key;
        if (!value.is_object())
            return "files must be an object";
    }
    auto const files = posted.value("files", json::object());
    for (auto const& [name, value] : files.items()) {
        if (!value.is_object())
            return "switches of " + name + " must be an object";
    }
    std::lock_guard lock(state_mutex);
    for (auto const& [name, value] : files.items())
        switches_of[name] = value;
    return std::nullopt;
}

bool const registered = register_family({
    .name = "models",
    .install =
        [](httplib::Server& server) {
            server.Get(R"(/models/(.+))", [](httplib::Request const& request, httplib::Response& response) {
                serve(request.matches[1], response);
            });
        },
    .control = control,
    .reset =
        [] {
            std::lock_guard lock(state_mutex);
            switches_of.clear();
        },
});

}

}

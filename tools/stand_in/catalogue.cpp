// The FFmpeg catalogue: its three endpoints, each with switches of its own.
//
// POST /__control/catalogue {"<endpoint>": {switches}, ...} replaces the switches of the
// endpoints named (versions, latest, latest_versions); an endpoint not named keeps its own.
// Switches of one endpoint:
//   "fail":  "status"        answer with "status" (default 500) and an error envelope
//            "delay"         wait "delay_ms" (default 10000) before the head
//            "stall_body"    send the head and half the body, then wait "delay_ms"
//            "not_json"      a 200 whose body is not JSON
//            "empty"         the chosen shape around an empty list
//            "no_valid_rows" the chosen shape around rows without version or URL
//            "oversize"      valid JSON of "size_bytes" (default 5 MiB)
//            "slow_redirect" wait "delay_ms" before each hop, then a 302 back to the
//                            same endpoint, for ever
//   "shape": where the rows sit: "array" (the bare list), "data" ({data: rows}),
//            "data_list", "data_items", "data_rows", "data_versions" ({data: {<key>: rows}}),
//            "list", "items", "rows", "versions" ({<key>: rows}), "envelope" (the default:
//            {code: 0, message, data: {list: rows}})
//   "rows":  the rows to serve (default: a small sample of Linux and Windows builds)
//   "row_count": serve this many generated rows instead, each its own build
//   "raw":   a body served as it is, with status 200, in place of all of the above
// A fresh start serves the sample from every endpoint.

#include "tools/stand_in/stand_in.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace ombrix::stand_in {

namespace {

constexpr std::pair<std::string_view, std::string_view> endpoints[] = {
    { "versions", "/api/app/ffmpeg/versions" },
    { "latest", "/api/app/ffmpeg/latest" },
    { "latest_versions", "/api/app/latest/ffmpeg/versions" },
};

json sample_rows()
{
    return json::parse(R"([
        { "source": "stand-in", "os": "linux", "version": "8.1", "publishedAt": "2026-04-01", "arch": "x86_64",
          "downloadUrl": "http://127.0.0.1/builds/ffmpeg-8.1-linux64.tar.xz" },
        { "provider": "stand-in", "platform": "linux", "tag": "8.1", "releaseDate": "2026-04-01", "architecture": "aarch64",
          "url": "http://127.0.0.1/builds/ffmpeg-8.1-linuxarm64.tar.xz" },
        { "vendor": "stand-in", "os": "linux", "name": "7.1", "date": "2025-12-01", "cpu_arch": "AMD64",
          "link": "http://127.0.0.1/builds/ffmpeg-7.1-amd64.tar.xz" },
        { "source": "stand-in", "os": "windows", "version": "8.1", "published_at": "2026-04-01", "arch": "x64",
          "asset_url": "http://127.0.0.1/builds/ffmpeg-8.1-win64.zip" }
    ])");
}

std::mutex state_mutex;
std::map<std::string, json, std::less<>> switches_of;

json switches(std::string_view endpoint)
{
    std::lock_guard lock(state_mutex);
    auto const found = switches_of.find(endpoint);
    return found == switches_of.end() ? json::object() : found->second;
}

json shaped(std::string_view shape, json rows)
{
    if (shape == "array")
        return rows;
    if (shape == "data")
        return { { "data", std::move(rows) } };
    for (std::string_view key : { "list", "items", "rows", "versions" }) {
        if (shape == key)
            return { { std::string(key), std::move(rows) } };
        if (shape.starts_with("data_") && shape.substr(5) == key)
            return { { "data", { { std::string(key), std::move(rows) } } } };
    }
    return envelope({ { "list", std::move(rows) } });
}

// Short rows, so that a large catalogue stays within a client's body cap.
json generated_rows(int count)
{
    json rows = json::array();
    for (int i = 0; i < count; ++i)
        rows.push_back({ { "version", std::to_string(i) }, { "url", "u/" + std::to_string(i) } });
    return rows;
}

void serve(std::string_view endpoint, httplib::Request const& request, httplib::Response& response)
{
    auto const s = switches(endpoint);
    if (auto const raw = s.find("raw"); raw != s.end() && raw->is_string()) {
        response.set_content(raw->get<std::string>(), "application/json");
        return;
    }
    auto const fail = text_switch(s, "fail", "");
    auto const delay = std::chrono::milliseconds(int_switch(s, "delay_ms", 10'000));
    if (fail == "status")
        return reply_json(response, envelope(nullptr, 1, "stand-in failure"), int_switch(s, "status", 500));
    if (fail == "not_json") {
        response.set_content("<html><body>not json</body></html>", "text/html");
        return;
    }
    if (fail == "delay" || fail == "slow_redirect")
        std::this_thread::sleep_for(delay);
    if (fail == "slow_redirect") {
        auto target = request.path;
        char separator = '?';
        for (auto const& [name, value] : request.params) {
            target += separator + httplib::detail::encode_query_param(name) + '=' + httplib::detail::encode_query_param(value);
            separator = '&';
        }
        response.set_redirect(target, 302);
        return;
    }

    json rows = s.contains("rows") ? s["rows"] : s.contains("row_count") ? generated_rows(int_switch(s, "row_count", 0)) : sample_rows();
    if (fail == "empty")
        rows = json::array();
    if (fail == "no_valid_rows")
        rows = json::parse(R"([{ "version": "8.0" }, { "downloadUrl": "http://127.0.0.1/x.zip" }, { "version": "  ", "url": "u" }, 7])");
    auto body = shaped(text_switch(s, "shape", "envelope"), std::move(rows));
    if (fail == "oversize")
        body["padding"] = std::string(static_cast<std::size_t>(int_switch(s, "size_bytes", 5 * 1024 * 1024)), 'x');
    auto text = body.dump();

    if (fail == "stall_body") {
        auto const size = text.size();
        response.set_content_provider(size, "application/json",
            [text = std::move(text), delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0)
                    return sink.write(text.data(), text.size() / 2);
                std::this_thread::sleep_for(delay);
                return sink.write(text.data() + offset, text.size() - offset);
            });
        return;
    }
    response.set_content(text, "application/json");
}

std::optional<std::string> control(json const& posted)
{
    std::lock_guard lock(state_mutex);
    for (auto const& [name, value] : posted.items()) {
        bool const known = std::ranges::any_of(endpoints, [&](auto const& endpoint) { return endpoint.first == name; });
        if (!known)
            return "unknown catalogue endpoint: " + name;
        if (!value.is_object())
            return "switches of " + name + " must be an object";
        switches_of[name] = value;
    }
    return std::nullopt;
}

bool const registered = register_family({
    .name = "catalogue",
    .install =
        [](httplib::Server& server) {
            for (auto const& [name, path] : endpoints) {
                server.Get(std::string(path), [name = name](httplib::Request const& request, httplib::Response& response) {
                    serve(name, request, response);
                });
            }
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

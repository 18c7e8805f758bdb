// A loopback stand-in of the maker's server, for tests. Each endpoint family lives in a
// source of its own and registers itself (see stand_in.hpp); nothing here names them.
//
//   ombrix_stand_in [--port N] [--port-file PATH] [--tls-cert PEM --tls-key PEM]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), then prints
// "listening 127.0.0.1:<port>" on standard output and, with --port-file, writes the port
// to that file. With a certificate and key it speaks https instead of http. It serves until it receives SIGTERM or SIGINT.
//
// Control API (tests only; never called by the program):
//   POST /__control/<family>  JSON switches for one family; 400 with {"error"} if refused
//   POST /__control/reset     every family back to its fresh state, request log emptied
//   GET  /__control/requests  [{method, path, query: {name: value}, origin}] seen so far,
//                             control calls excluded
//   GET  /__redirect?to=URL   a 302 to URL, for tests of where a client follows
// Requests from the page's origin ombrix-app://localhost get CORS headers; preflights
// (OPTIONS) are answered for every path.

#include "tools/stand_in/stand_in.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::stand_in {

namespace {

constexpr std::string_view page_origin = "ombrix-app://localhost";

std::vector<Family>& families()
{
    static std::vector<Family> list;
    return list;
}

std::mutex log_mutex;
json request_log = json::array();

void allow_page(httplib::Request const& request, httplib::Response& response)
{
    if (request.get_header_value("Origin") != page_origin)
        return;
    response.set_header("Access-Control-Allow-Origin", std::string(page_origin));
    response.set_header("Access-Control-Allow-Credentials", "true");
    response.set_header("Vary", "Origin");
}

void record(httplib::Request const& request)
{
    if (request.path.starts_with("/__control/"))
        return;
    json query = json::object();
    for (auto const& [name, value] : request.params)
        query[name] = value;
    std::lock_guard lock(log_mutex);
    request_log.push_back({ { "method", request.method }, { "path", request.path }, { "query", query },
        { "origin", request.get_header_value("Origin") } });
}

}

bool register_family(Family family)
{
    families().push_back(std::move(family));
    return true;
}

void reply_json(httplib::Response& response, json const& body, int status)
{
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

json envelope(json data, int code, std::string message)
{
    return { { "code", code }, { "message", std::move(message) }, { "data", std::move(data) } };
}

int int_switch(json const& switches, std::string_view key, int fallback)
{
    auto const found = switches.find(key);
    return found != switches.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

std::string text_switch(json const& switches, std::string_view key, std::string fallback)
{
    auto const found = switches.find(key);
    return found != switches.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}

int main(int argc, char** argv)
{
    using namespace ombrix::stand_in;
    int port = 0;
    std::string port_file;
    std::string tls_cert;
    std::string tls_key;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg == "--port" && i + 1 < argc)
            port = std::stoi(argv[++i]);
        else if (arg == "--port-file" && i + 1 < argc)
            port_file = argv[++i];
        else if (arg == "--tls-cert" && i + 1 < argc)
            tls_cert = argv[++i];
        else if (arg == "--tls-key" && i + 1 < argc)
            tls_key = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--port N] [--port-file PATH] [--tls-cert PEM --tls-key PEM]\n", argv[0]);
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<httplib::Server> serving;
    if (tls_cert.empty())
        serving = std::make_unique<httplib::Server>();
    else
        serving = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
    if (!serving->is_valid()) {
        std::fprintf(stderr, "cannot set up the server (certificate or key unreadable?)\n");
        return 1;
    }
    httplib::Server& server = *serving;
    server.set_pre_routing_handler([](httplib::Request const& request, httplib::Response& response) {
        record(request);
        allow_page(request, response);
        if (request.method == "OPTIONS") {
            response.status = 204;
            response.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
            response.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Device-Id");
            response.set_header("Access-Control-Max-Age", "600");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (auto const& family : families()) {
        family.install(server);
        server.Post("/__control/" + family.name, [&family](httplib::Request const& request, httplib::Response& response) {
            auto const switches = json::parse(request.body, nullptr, false);
            if (switches.is_discarded() || !switches.is_object())
                return reply_json(response, { { "error", "switches must be a JSON object" } }, 400);
            if (auto refused = family.control(switches))
                return reply_json(response, { { "error", *refused } }, 400);
            reply_json(response, { { "ok", true } });
        });
    }
    server.Post("/__control/reset", [](httplib::Request const&, httplib::Response& response) {
        for (auto const& family : families())
            family.reset();
        {
            std::lock_guard lock(log_mutex);
            request_log = json::array();
        }
        reply_json(response, { { "ok", true } });
    });
    server.Get("/__redirect", [](httplib::Request const& request, httplib::Response& response) {
        response.set_redirect(request.get_param_value("to"), 302);
    });
    server.Get("/__control/requests", [](httplib::Request const&, httplib::Response& response) {
        std::lock_guard lock(log_mutex);
        reply_json(response, request_log);
    });

    int const bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    if (!port_file.empty())
        std::ofstream(port_file) << bound << '\n';
    std::printf("listening 127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    // The signals are taken by one thread with sigwait (blocked everywhere else, since
    // threads inherit the mask), so stopping runs outside a signal handler.
    std::thread([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    }).detach();
    server.listen_after_bind();
    return 0;
}

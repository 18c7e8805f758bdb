#pragma once
// Loopback HTTP servers for download tests.

#include "platform/loopback.hpp"
#include "tests/support/event_recorder.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <httplib.h>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::tests {

// Files by name, served four ways: with a Content-Length, chunked, through a chain of
// redirects, and slowly (one piece, then the rest once released).
class FileServer {
public:
    FileServer()
    {
        m_server.Get(R"(/files/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
            auto const body = file(request.matches[1]);
            if (!body)
                return void(response.status = 404);
            response.set_content(*body, "application/octet-stream");
        });
        m_server.Get(R"(/chunked/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
            auto const body = file(request.matches[1]);
            if (!body)
                return void(response.status = 404);
            // The library calls the provider again with the count of bytes sent so far until
            // done() is called. A body of 25,000 bytes goes out as 10,000, 10,000 and 5,000, and
            // the call at offset 25,000 ends it; an empty body ends on the first call. The
            // provider holds its own copy because it runs after this handler has returned.
            response.set_chunked_content_provider("application/octet-stream",
                [body = *body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    auto const n = std::min<std::size_t>(10'000, body.size() - offset);
                    return sink.write(body.data() + offset, n);
                });
        });
        // Each hop sends the client to the next lower number, and 0 leads to the file:
        // /redirect/2/a goes through 1 and 0 to /files/a, which adds 3 to m_redirects, not 2.
        m_server.Get(R"(/redirect/(\d+)/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
            auto const hops = std::stoi(request.matches[1]);
            std::string const name = request.matches[2];
            ++m_redirects;
            if (hops == 0)
                response.set_redirect("/files/" + name);
            else
                response.set_redirect(fmt::format("{}/redirect/{}/{}", base(), hops - 1, name), 307);
        });
        // The .invalid domain is reserved and never resolves, so a client that follows this
        // redirect reaches no host.
        m_server.Get("/away", [this](httplib::Request const&, httplib::Response& response) {
            ++m_redirects;
            response.set_redirect("http://example.invalid/ffmpeg.zip");
        });
        m_server.Get(R"(/slow/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
            auto const body = file(request.matches[1]);
            if (!body)
                return void(response.status = 404);
            // The full length is announced up front, so the client knows the total while it has
            // only the first piece. Of a 20,000-byte body it gets 4,096 bytes, then 15,904 after
            // the wait.
            response.set_content_provider(body->size(), "application/octet-stream",
                [this, body = *body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0)
                        return sink.write(body.data(), 4096);
                    // Bounded: the test releases the rest, or it comes after ten seconds.
                    std::unique_lock lock(m_mutex);
                    // Waiting gives up m_mutex, so add(), release() and other requests can go on.
                    // The predicate also covers a release() that came before the wait.
                    m_released_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_released; });
                    // Unlocked before writing, so a client that reads slowly doesn't keep the
                    // mutex from other requests.
                    lock.unlock();
                    return sink.write(body.data() + offset, body.size() - offset);
                });
        });
        // Runs before a route is chosen, so requests that end in 404 count too; Unhandled passes
        // the request on to the routes.
        m_server.set_pre_routing_handler([this](httplib::Request const&, httplib::Response&) {
            ++m_requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Bound here rather than on the thread, so base() has the real port once the constructor
        // returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FileServer()
    {
        // Released first, or a slow response still waiting could hold up the join for its full ten
        // seconds.
        release();
        m_server.stop();
        m_thread.join();
    }

    void add(std::string name, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_files[std::move(name)] = std::move(body);
    }
    // The flag is not set back: once released, later slow requests no longer pause.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_released_cv.notify_all();
    }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    std::string url(std::string_view path) const { return base() + std::string(path); }
    int redirects() const { return m_redirects; }
    // Every request that reached the server.
    int requests() const { return m_requests; }

private:
    // Returns a copy, so the lock lasts only for the lookup and a later add() can't change a
    // response being sent. Takes m_mutex itself, so callers must not hold it.
    std::optional<std::string> file(std::string const& name)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_files.find(name);
        return it == m_files.end() ? std::nullopt : std::optional(it->second);
    }

    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released_cv;
    bool m_released { false };
    std::map<std::string, std::string> m_files;
    // Atomic because the server's threads count while the test thread reads.
    std::atomic<int> m_redirects { 0 };
    std::atomic<int> m_requests { 0 };
};

// Answers one connection with a raw response text: for heads no library would write.
class RawServer {
public:
    // hold: how long the connection stays open, silent, after the response.
    explicit RawServer(std::string response, std::chrono::milliseconds hold = {})
    {
        auto listener = platform::listen_loopback(0, 4);
        m_port = *platform::local_port(listener->get());
        m_thread = std::thread([fd = std::move(*listener), response = std::move(response), hold]() mutable {
            // Bounded, so the destructor's join returns even when no client connects.
            pollfd wait { fd.get(), POLLIN, 0 };
            if (::poll(&wait, 1, 10'000) <= 0)
                return;
            platform::Fd connection(::accept(fd.get(), nullptr, nullptr));
            // One read of the request, whose content is ignored: the response is the same whatever
            // was asked.
            char request[4096];
            (void)::recv(connection.get(), request, sizeof request, 0);
            (void)platform::write_all(connection.get(), response);
            // The client has the bytes but sees no end of stream until the hold is over.
            std::this_thread::sleep_for(hold);
            ::shutdown(connection.get(), SHUT_WR);
        });
    }
    ~RawServer() { m_thread.join(); }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

private:
    std::uint16_t m_port { 0 };
    std::thread m_thread;
};

}

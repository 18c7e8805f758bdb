#include "tests/support/stand_in_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ombrix::tests {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The first line the child writes, or empty when none comes before the deadline.
std::string read_line(int fd, Clock::time_point deadline)
{
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd ready { .fd = fd, .events = POLLIN, .revents = 0 };
        int const polled = ::poll(&ready, 1, remaining_ms(deadline));
        // The deadline is a fixed point in time, so a retry after a signal waits only for what is
        // left of it.
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return {};
        char buffer[256];
        auto const got = ::read(fd, buffer, sizeof buffer);
        // End of file here means the child closed its output before finishing a line; the part
        // already read is dropped.
        if (got <= 0)
            return {};
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

bool wait_for_exit(int pid, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        auto const done = ::waitpid(pid, &status, WNOHANG);
        // WNOHANG gives 0 while the child runs. ECHILD means there is no such child left to wait
        // for, which counts as ended.
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}

std::string stand_in_program()
{
    char const* copy = std::getenv(stand_in_program_variable);
    // A variable that is set but empty counts as unset.
    return copy && *copy ? copy : OMBRIX_STAND_IN;
}

std::unique_ptr<StandInServer> StandInServer::start(Options const& options)
{
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The dup2 copy on its
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args { stand_in_program() };
    bool const tls = !options.tls_cert.empty();
    if (tls)
        args.insert(args.end(), { "--tls-cert", options.tls_cert, "--tls-key", options.tls_key });
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not search PATH for the program.
    int const spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start the stand-in server: " + args[0]);
    }

    // The object takes the process over before the port is known, so that a throw below runs the
    // destructor and ends the child.
    std::unique_ptr<StandInServer> server(new StandInServer());
    server->m_pid = pid;
    server->m_tls = tls;
    // The parent's write end is closed by now, so a child that dies early shows as end of file and
    // not as a full timeout.
    auto const line = read_line(pipe_fds[0], Clock::now() + options.timeout);
    ::close(pipe_fds[0]);
    constexpr std::string_view prefix = "listening 127.0.0.1:";
    if (!line.starts_with(prefix))
        throw std::runtime_error("the stand-in server did not say its port: " + line);
    server->m_port = std::stoi(line.substr(prefix.size()));
    return server;
}

StandInServer::~StandInServer()
{
    stop();
}

void StandInServer::stop()
{
    // kill() with -1 would signal every process this one may signal, so a stopped server must not
    // get past here.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!wait_for_exit(m_pid, std::chrono::seconds(3))) {
        ::kill(m_pid, SIGKILL);
        // SIGKILL cannot be caught; this second wait is there to reap the child.
        wait_for_exit(m_pid, std::chrono::seconds(3));
    }
    // Makes a later call, such as the destructor's after an explicit stop(), return at once.
    m_pid = -1;
}

std::string StandInServer::base_url() const
{
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

nlohmann::json StandInServer::post(std::string const& path, nlohmann::json const& body)
{
    httplib::Client client(base_url());
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto reply = client.Post(path.c_str(), body.dump(), "application/json");
    if (!reply)
        throw std::runtime_error("stand-in control call failed: " + path);
    // Parsing without exceptions lets a refusal whose body is not JSON reach the status check,
    // which reports its text.
    auto answer = nlohmann::json::parse(reply->body, nullptr, false);
    if (reply->status != 200)
        throw std::runtime_error("stand-in refused " + path + ": " + reply->body);
    return answer;
}

void StandInServer::control(std::string_view family, nlohmann::json const& switches)
{
    post("/__control/" + std::string(family), switches);
}

void StandInServer::reset()
{
    post("/__control/reset", nlohmann::json::object());
}

nlohmann::json StandInServer::get(std::string const& path)
{
    httplib::Client client(base_url());
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto reply = client.Get(path.c_str());
    if (!reply || reply->status != 200)
        throw std::runtime_error("stand-in answered nothing for " + path);
    // Unlike in post(), a body that is not JSON throws here.
    return nlohmann::json::parse(reply->body);
}

nlohmann::json StandInServer::requests()
{
    return get("/__control/requests");
}

nlohmann::json StandInServer::state(std::string_view family)
{
    return get("/__control/" + std::string(family) + "/state");
}

}

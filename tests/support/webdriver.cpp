/*
 * Launches the application through WebKitWebDriver and steers its page with JSON over loopback
 * HTTP. AppSession::start builds one environment, spawns a session bus (unless the caller names
 * one) and the driver into one process group, then polls until the driver answers and the page is
 * ready. It records each process id as soon as it has it, so that an exception halfway still lets
 * the destructor end what was started. Page commands all pass through request(), which unwraps the
 * reply and turns failures into exceptions. stop() goes the other way: session, then driver, then
 * whatever /proc still shows in the group.
 */
#include "tests/support/webdriver.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ombrix::e2e {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every start of the program from these tests keeps its instance lock and socket in a
// runtime folder of this test process: the user's own is shared by test runs in other
// network namespaces, whose instances would take each other's starts. Set before main, so
// no thread sees the environment change.
struct PrivateRuntimeFolder {
    // Stays empty when mkdtemp fails; the destructor then removes nothing and XDG_RUNTIME_DIR
    // keeps the value it had.
    std::filesystem::path path;
    PrivateRuntimeFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-e2e-runtime-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
        // call.
        if (!::mkdtemp(pattern.data()))
            return;
        path = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    }
    ~PrivateRuntimeFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};
PrivateRuntimeFolder const private_runtime_folder;

// Binding to port 0 makes the kernel choose a port, and getsockname reads back which one. The
// socket is closed before returning, so the port is not reserved: the caller hands it on at once.
int free_loopback_port()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    int const port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Sizes the buffer for whole groups plus slack, then cuts it to the real length. EVP_DecodeBlock
// counts padding as decoded zero bytes: "QUI=" gives length 3 with one '=', so resize leaves the 2
// bytes "AB".
std::string base64_decode(std::string const& text)
{
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int const length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(text.data()), int(text.size()));
    if (length < 0)
        throw std::runtime_error("screenshot is not Base64");
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++padding;
    out.resize(std::size_t(length) - padding);
    return out;
}

// Waits up to timeout for pid; true when it has ended.
bool wait_for_exit(int pid, std::chrono::milliseconds timeout)
{
    auto const deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        int const ended = ::waitpid(pid, &status, WNOHANG);
        // waitpid also reaps the child, so a later call for the same pid gets ECHILD. That counts
        // as ended too, which lets stop() ask about a process more than once.
        if (ended == pid || (ended < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Member {
    int pid;
    int ppid;
    std::string name;
};

// Live (not zombie) processes of a process group, from /proc.
std::vector<Member> group_members(int pgid)
{
    std::vector<Member> members;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; this also keeps std::stoi below from
        // meeting other text.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (std::exception const&) {
            continue; // it ended while it was read
        }
        // The name stands in parentheses and may itself hold spaces or parentheses, so it runs
        // from the first '(' to the last ')'. In "42 (a) b) S 7 5" the name is "a) b", and the
        // scan behind it reads state S, parent 7, group 5.
        auto const open = stat.find('(');
        auto const close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid && state != 'Z')
            members.push_back({ std::stoi(name), ppid, stat.substr(open + 1, close - open - 1) });
    }
    return members;
}

// The application (the driver's child) or one of WebKit's processes is still running.
bool application_running(int pgid, int driver)
{
    for (auto const& member : group_members(pgid)) {
        // The driver has to be excluded by pid, since its own name, WebKitWebDriver, starts with
        // "WebKit" as well. The session bus is neither a child of the driver nor named so, and
        // does not keep the wait going.
        if (member.pid != driver && (member.ppid == driver || member.name.starts_with("WebKit")))
            return true;
    }
    return false;
}

// Zombies do not count, so a process that has ended but has not been reaped yet does not hold up
// the loop in stop().
bool group_alive(int pgid)
{
    return !group_members(pgid).empty();
}

}

std::filesystem::path shipped_binary()
{
    return std::filesystem::path(OMBRIX_BINARY_DIR) / "src" / "ombrix";
}

// Creates the folder on first use, so callers can write into it straight away. Without a build
// folder defined it lies below the current directory.
std::filesystem::path artefact_dir()
{
#ifdef OMBRIX_BINARY_DIR
    std::filesystem::path dir = std::filesystem::path(OMBRIX_BINARY_DIR) / "e2e-screenshots";
#else
    std::filesystem::path dir = std::filesystem::current_path() / "e2e-screenshots";
#endif
    std::filesystem::create_directories(dir);
    return dir;
}

namespace {

constexpr int instance_port = 38947;

// Probes by connecting, not by binding: a connection succeeds only when somebody listens, while a
// bind could also fail for a connection of an ended instance that is still in TIME_WAIT.
bool instance_port_taken()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(instance_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return taken;
}

// "pid (name)" of whoever listens on the single-instance port, from /proc, for the message.
std::string instance_port_holder()
{
    // Two steps lead from port to process: /proc/net/tcp gives the inode of the listening socket,
    // and the process with a descriptor linked to that inode is the holder.
    std::string inode;
    std::ifstream tcp("/proc/net/tcp");
    std::string const local = fmt::format("0100007F:{:04X}", instance_port);
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream fields(line);
        std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        // State 0A is LISTEN. Without this test an established connection on the same local port
        // could supply the wrong inode.
        if (local_address == local && state == "0A")
            inode = node;
    }
    if (inode.empty())
        return "an unknown process";
    std::string const target = "socket:[" + inode + "]";
    std::error_code error;
    for (auto const& process : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code ignored;
        // The error code makes a process whose descriptors may not be read, such as another
        // user's, look like an empty folder, and the search goes on with the next one.
        for (auto const& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
            if (std::filesystem::read_symlink(fd.path(), ignored) == target) {
                std::ifstream comm(process.path() / "comm");
                std::string name;
                std::getline(comm, name);
                return fmt::format("{} ({})", process.path().filename().string(), name);
            }
        }
    }
    return "an unknown process";
}

// An instance that is still going away (an earlier test's, or one the test restarted) would
// take this start's command line over the single-instance port: the start waits until nobody
// listens there, and says who does if that never happens.
void wait_for_free_instance_port()
{
    auto const deadline = Clock::now() + 60s;
    while (instance_port_taken()) {
        if (Clock::now() > deadline)
            throw std::runtime_error("127.0.0.1:" + std::to_string(instance_port) + " is still held by " + instance_port_holder()
                + ": an earlier instance has not gone");
        std::this_thread::sleep_for(50ms);
    }
}

// A session bus of the session's own, leading a new process group: whatever it starts on
// demand (the accessibility bus and its registry, a keyring) is the session's and ends with
// it, so that no test meets what an earlier one woke up. Returns its pid and address.
std::pair<int, std::string> start_session_bus(Environment& environment, std::chrono::seconds timeout)
{
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon except for the copy that dup2 makes as
    // its standard output, because a duplicate does not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid. The caller can therefore use the
    // returned pid as the group id, for spawning the driver into it and for signalling the whole
    // group.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string program = "dbus-daemon", session = "--session", nofork = "--nofork", print = "--print-address=1";
    char* argv[] = { program.data(), session.data(), nofork.data(), print.data(), nullptr };
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environment.block());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error(fmt::format("cannot start dbus-daemon: {}", std::strerror(spawned)));
    }
    std::string line;
    auto const deadline = Clock::now() + timeout;
    // The address may arrive in pieces, so reading goes on until a line feed. The parent has
    // closed its writing end by now; were it open, a daemon that died early would leave poll
    // waiting for the full time-out instead of reporting the end of the pipe.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd ready { .fd = out[0], .events = POLLIN, .revents = 0 };
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The deadline can pass between the loop test and this call. A negative time would make
        // poll wait without limit, hence the floor of 0.
        int const polled = ::poll(&ready, 1, int(std::max<long long>(left, 0)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char buffer[512];
        auto const got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, std::size_t(got));
    }
    ::close(out[0]);
    // A partial line is no usable address. The daemon is killed and reaped here because no
    // AppSession knows its pid yet, so stop() could not do it.
    if (line.find('\n') == std::string::npos) {
        ::kill(pid, SIGKILL);
        wait_for_exit(pid, 3s);
        throw std::runtime_error("the session bus did not say its address");
    }
    return { pid, line.substr(0, line.find('\n')) };
}

}

std::unique_ptr<AppSession> AppSession::start(AppOptions options)
{
    if (options.wait_for_free_instance_port)
        wait_for_free_instance_port();
    // From here on an exception destroys the session, which runs stop() and removes a folder it
    // owns. The constructor is private, so std::make_unique cannot be used.
    std::unique_ptr<AppSession> session(new AppSession());
    session->m_script_timeout = options.script_timeout;
    if (options.home.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-e2e-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        session->m_home = pattern;
        // Set only after mkdtemp has succeeded. A folder the caller gave never gets this mark, so
        // the destructor leaves it for a second start.
        session->m_owns_home = true;
    } else {
        session->m_home = options.home;
        std::filesystem::create_directories(options.home);
    }
    if (options.binary.empty()) {
#ifdef OMBRIX_E2E_APP
        options.binary = OMBRIX_E2E_APP;
#else
        throw std::runtime_error("no application to drive");
#endif
    }

    std::map<std::string, std::string> env;
    env["XDG_DATA_HOME"] = (session->m_home / "data").string();
    env["XDG_CACHE_HOME"] = (session->m_home / "cache").string();
    // No accessibility bus: it would outlive the test in a session of its own.
    env["NO_AT_BRIDGE"] = "1";
    // The catalogue sync at start-up asks a closed loopback port, never the real server,
    // unless the test points it at a stand-in.
    env["OMBRIX_FFMPEG_SOURCES_URL"] = "http://127.0.0.1:9/";
    // The caller's entries come last and win over the defaults above, including the two XDG
    // folders.
    for (auto const& [key, value] : options.env)
        env[key] = value;
    // The bus needs an environment before its address exists, so it gets one without it; the
    // driver's environment is built afterwards and carries the address. A caller that sets the
    // variable itself gets no bus, and m_group stays 0.
    if (!options.env.contains("DBUS_SESSION_BUS_ADDRESS")) {
        Environment bus_environment(env);
        auto const [bus, address] = start_session_bus(bus_environment, options.start_timeout);
        session->m_group = bus;
        env["DBUS_SESSION_BUS_ADDRESS"] = address;
    }
    Environment environment(env);

    session->m_port = free_loopback_port();
    std::string program = "WebKitWebDriver";
    std::string port_arg = fmt::format("--port={}", session->m_port);
    char* argv[] = { program.data(), port_arg.data(), nullptr };
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The session's process group (a new one without a bus of its own), so that stop()
    // reaches the application and its web processes too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // With a bus this joins the bus's group. Otherwise m_group is 0, which makes the driver the
    // leader of a new group, and its pid is stored as the group below.
    posix_spawnattr_setpgroup(&attributes, session->m_group);
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv, environment.block());
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw std::runtime_error(fmt::format("cannot start WebKitWebDriver: {}", std::strerror(spawned)));
    session->m_driver_pid = pid;
    if (session->m_group == 0)
        session->m_group = pid;

    // The spawn returns before the driver listens, so /status is polled every 50 ms. A refused
    // connection is just another try until the deadline.
    auto const deadline = Clock::now() + options.start_timeout;
    for (;;) {
        httplib::Client client("127.0.0.1", session->m_port);
        client.set_connection_timeout(1s);
        if (auto response = client.Get("/status"); response && response->status == 200)
            break;
        if (Clock::now() > deadline)
            throw std::runtime_error("WebKitWebDriver did not come up");
        std::this_thread::sleep_for(50ms);
    }

    std::vector<std::string> args { "--automation" };
    args.insert(args.end(), options.args.begin(), options.args.end());
    // alwaysMatch makes these options mandatory: the driver must start exactly this binary, with
    // --automation ahead of the caller's arguments.
    nlohmann::json const capabilities = {
        { "capabilities", { { "alwaysMatch", { { "webkitgtk:browserOptions", { { "binary", options.binary.string() }, { "args", args } } } } } } },
    };
    auto const created = session->request("POST", "/session", &capabilities, options.start_timeout);
    // request() has already taken the reply out of its "value" wrapper, so sessionId is at the top
    // level here. Once m_session is set, stop() also closes the session politely.
    session->m_session = created.at("sessionId").get<std::string>();
    // WebDriver counts in milliseconds: the default 30 s script limit is sent as 30000 and the 60
    // s start limit as 60000.
    nlohmann::json const timeouts = {
        { "script", std::chrono::duration_cast<std::chrono::milliseconds>(options.script_timeout).count() },
        { "pageLoad", std::chrono::duration_cast<std::chrono::milliseconds>(options.start_timeout).count() },
    };
    session->request("POST", "/session/" + session->m_session + "/timeouts", &timeouts, 10s);

    // The page is ours once its document is complete and the channel is in place.
    auto const page_deadline = Clock::now() + options.start_timeout;
    for (;;) {
        // The double negation turns the channel object into a plain boolean, so the result
        // compares with true and the object itself need not be serialised.
        auto const ready = session->execute("return document.readyState === 'complete' && !!window.__OMBRIX_IPC__;");
        if (ready == true)
            break;
        if (Clock::now() > page_deadline)
            throw std::runtime_error("the page did not load");
        std::this_thread::sleep_for(50ms);
    }
    return session;
}

// Merging through a map gives each key one entry, with set winning over the inherited value. Each
// inherited line is split at its first '=', so "A=b=c" keeps the value "b=c".
Environment::Environment(std::map<std::string, std::string> const& set)
{
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const text(*entry);
        if (auto const equals = text.find('='); equals != std::string_view::npos)
            env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (auto const& [key, value] : set)
        env[key] = value;
    for (auto const& [key, value] : env)
        m_lines.push_back(key + "=" + value);
    // The pointers are taken only once m_lines is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling. m_lines must not change afterwards, and
    // the block is valid only as long as this object lives.
    for (auto& line : m_lines)
        m_block.push_back(line.data());
    // posix_spawn finds the end of the block by this null pointer.
    m_block.push_back(nullptr);
}

AppSession::~AppSession()
{
    // The processes have to be gone before the folder is removed, or they could still write into
    // it.
    stop();
    if (m_owns_home) {
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }
}

// Sends one command and returns the content of "value", or the whole reply if there is none. A
// POST without a body sends "{}", because WebDriver expects a JSON object there; for other methods
// body is ignored. A failed connection, a reply that is not JSON and any status but 200 throw
// std::runtime_error.
nlohmann::json AppSession::request(std::string_view method, std::string const& path, nlohmann::json const* body,
    std::chrono::seconds timeout)
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5s);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    httplib::Result response = method == "POST"
        ? client.Post(path, body ? body->dump() : "{}", "application/json")
        : method == "DELETE" ? client.Delete(path)
                             : client.Get(path);
    if (!response)
        throw std::runtime_error(fmt::format("{} {}: {}", method, path, httplib::to_string(response.error())));
    // With exceptions off, a parse failure yields a discarded value, which lets the message below
    // quote the reply.
    auto parsed = nlohmann::json::parse(response->body, nullptr, false);
    if (parsed.is_discarded())
        throw std::runtime_error(fmt::format("{} {}: not JSON: {}", method, path, response->body));
    if (response->status != 200) {
        auto const& value = parsed.contains("value") ? parsed["value"] : parsed;
        throw std::runtime_error(fmt::format("{} {}: {} {}", method, path, response->status, value.dump()));
    }
    return parsed.contains("value") ? parsed["value"] : parsed;
}

nlohmann::json AppSession::execute(std::string_view script, nlohmann::json args)
{
    nlohmann::json const body = { { "script", script }, { "args", std::move(args) } };
    // The HTTP wait is 5 s longer than the script limit (35 s for the default 30), so a slow
    // script is reported by the driver as a script time-out, not here as a lost connection.
    return request("POST", "/session/" + m_session + "/execute/sync", &body, m_script_timeout + 5s);
}

nlohmann::json AppSession::run_async(std::string_view body, nlohmann::json args)
{
    // WebDriver passes its completion callback as the last argument, so it is split off before
    // body sees args. Success and rejection both come back through that callback as an object with
    // ok, and undefined becomes null so that the value key survives JSON. The doubled braces are
    // literal ones for fmt; braces inside body need no doubling.
    auto const script = fmt::format(R"JS(const done = arguments[arguments.length - 1];
const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
(async (...args) => {{ {} }})(...args).then(
  (value) => done({{ ok: true, value: value === undefined ? null : value }}),
  (error) => done({{ ok: false, error: String(error && error.message !== undefined ? error.message : error) }}));)JS",
        body);
    nlohmann::json const request_body = { { "script", script }, { "args", std::move(args) } };
    auto result = request("POST", "/session/" + m_session + "/execute/async", &request_body, m_script_timeout + 5s);
    if (!result.is_object() || !result.value("ok", false))
        throw std::runtime_error(result.is_object() ? result.value("error", result.dump()) : result.dump());
    return result["value"];
}

std::filesystem::path AppSession::screenshot(std::string_view name)
{
    // The second callback runs one frame after the first, by which time changes made before this
    // call have had a frame to be drawn.
    run_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    auto const png = base64_decode(request("GET", "/session/" + m_session + "/screenshot", nullptr, 30s).get<std::string>());
    auto const path = artefact_dir() / fmt::format("{}.png", name);
    std::ofstream(path, std::ios::binary).write(png.data(), std::streamsize(png.size()));
    return path;
}

std::string AppSession::url()
{
    return request("GET", "/session/" + m_session + "/url", nullptr, 10s).get<std::string>();
}

// The driver keeps the chosen frame as state of the session, so it holds for each later command
// until it is switched again. An index without a frame comes back as an error and throws.
void AppSession::switch_to_frame(int index)
{
    nlohmann::json const body = { { "id", index } };
    request("POST", "/session/" + m_session + "/frame", &body, 10s);
}

void AppSession::switch_to_parent_frame()
{
    nlohmann::json const body = nlohmann::json::object();
    request("POST", "/session/" + m_session + "/frame/parent", &body, 10s);
}

void AppSession::click(std::string_view selector)
{
    nlohmann::json const find = { { "using", "css selector" }, { "value", selector } };
    auto const element = request("POST", "/session/" + m_session + "/element", &find, 10s);
    // The WebDriver standard returns an element as an object with this one fixed key. A selector
    // that matches nothing has already thrown in the request above.
    auto const id = element.at("element-6066-11e4-a52e-4f735466cecf").get<std::string>();
    nlohmann::json const body = nlohmann::json::object();
    request("POST", "/session/" + m_session + "/element/" + id + "/click", &body, 10s);
}

void AppSession::press_keys(std::string_view keys, std::string_view modifier)
{
    nlohmann::json steps = nlohmann::json::array();
    if (!modifier.empty())
        steps.push_back({ { "type", "keyDown" }, { "value", modifier } });
    for (std::size_t at = 0; at < keys.size();) {
        // The length of this UTF-8 character from its lead byte.
        auto const lead = static_cast<unsigned char>(keys[at]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::string const key(keys.substr(at, length));
        steps.push_back({ { "type", "keyDown" }, { "value", key } });
        steps.push_back({ { "type", "keyUp" }, { "value", key } });
        at += length;
    }
    if (!modifier.empty())
        steps.push_back({ { "type", "keyUp" }, { "value", modifier } });
    nlohmann::json const body
        = { { "actions", nlohmann::json::array({ { { "type", "key" }, { "id", "keyboard" }, { "actions", steps } } }) } };
    request("POST", "/session/" + m_session + "/actions", &body, 10s);
    // Releases whatever the driver still regards as pressed and resets its input state, so the
    // next call starts afresh.
    request("DELETE", "/session/" + m_session + "/actions", nullptr, 10s);
}

void AppSession::stop()
{
    // m_group is 0 before anything has been spawned and -1 after a completed stop. Both must be
    // kept from kill below, where a group of 0 would signal this test process's own group.
    if (m_group <= 0)
        return;
    if (!m_session.empty()) {
        try {
            request("DELETE", "/session/" + m_session, nullptr, 10s);
        } catch (std::exception const&) {
            // The processes are ended below either way.
        }
        m_session.clear();
    }
    int const group = m_group;
    // Skipped when start() failed between the bus and the driver; the bus is then ended by the
    // group loop further down.
    if (m_driver_pid > 0) {
        // Closing the session closes the window; wait for the application and its web
        // processes to end on their own, so that what the page stored reaches the disk. On a
        // busy machine that takes seconds; the bound is only for an application that never ends.
        for (int i = 0; i < 1500 && application_running(group, m_driver_pid); ++i)
            std::this_thread::sleep_for(20ms);
        ::kill(-group, SIGTERM);
        // The driver is a direct child and must be reaped here. It gets 3 s after SIGTERM before
        // the whole group is killed.
        if (!wait_for_exit(m_driver_pid, 3s)) {
            ::kill(-group, SIGKILL);
            wait_for_exit(m_driver_pid, 3s);
        }
    }
    // Whatever is left of the group (the application, its web processes, the session bus and
    // what it started) goes as well, and the next session starts only once it has: a loaded
    // machine can take a while to end a process that is writing to the disk.
    for (int i = 0; i < 1500 && group_alive(group); ++i) {
        ::kill(-group, i < 50 ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
    // When the bus leads the group, it is a second direct child that still has to be reaped. When
    // the driver leads, that has been done above.
    if (group != m_driver_pid)
        wait_for_exit(group, 1s);
    if (group_alive(group))
        std::fprintf(stderr, "e2e: processes of group %d outlived the session\n", group);
    m_driver_pid = -1;
    m_group = -1;
}

}

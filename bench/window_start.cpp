// Start to window shown, and the idle memory of the process tree, for the shipped program
// against a bare WebKitGTK window that loads the same embedded page (the reference), both
// started in turn in one run. Run it in a private network namespace under Xvfb, as the
// window tests run:
//   unshare -n -- sh -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1280x800x24"
//     dbus-run-session -- build/bench/bench_window_start'   (one line)
// "Shown" is the moment the X server holds the first frame of the page in the mapped
// window: the first time its pixels are not all alike (the page's loader on its background).
// Each program keeps its own data folders across its starts, as a user's second start does.
// OMBRIX_BENCH_STARTS sets the number of starts of each (9 by default); OMBRIX_BENCH_PROGRAM
// replaces the shipped program, and OMBRIX_BENCH_BEFORE adds another build ("before") to the
// same rotation, so that two builds are set side by side against the same reference.

#include "tests/support/webdriver.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for the page to finish booting and the program to settle. The limit of one
// start is wide: on a machine busy with builds a start has taken over ten seconds.
constexpr auto settle_time = 4s;
constexpr auto start_limit = 120s;

struct Start {
    double shown_ms;
    double pss_mb;
};

struct Program {
    std::string name;
    std::filesystem::path binary;
    std::filesystem::path home;
};

std::vector<pid_t> descendants_of(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto const close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> out { root };
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (auto const child : children[out[i]])
            out.push_back(child);
    }
    return out;
}

double pss_mb(pid_t root)
{
    double kb = 0;
    for (auto const pid : descendants_of(root)) {
        std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
        std::string line;
        while (std::getline(rollup, line)) {
            if (line.starts_with("Pss:")) {
                kb += std::stod(line.substr(4));
                break;
            }
        }
    }
    return kb / 1024.0;
}

bool has_content(Display* display, Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    unsigned long const first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < image->height && !varied; y += 2) {
        for (int x = 0; x < image->width; x += 2) {
            if (XGetPixel(image, x, y) != first) {
                varied = true;
                break;
            }
        }
    }
    XDestroyImage(image);
    return varied;
}

int ignore_x_errors(Display*, XErrorEvent*)
{
    return 0;
}

class Starter {
public:
    Starter()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            throw std::runtime_error("no X display: run under xvfb-run");
        XSetErrorHandler(ignore_x_errors);
        int error_base = 0;
        if (!XDamageQueryExtension(m_display, &m_damage_event, &error_base))
            throw std::runtime_error("the X server has no Damage extension");
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
    }
    ~Starter() { XCloseDisplay(m_display); }

    Start start(Program const& program)
    {
        std::filesystem::create_directories(program.home);
        ombrix::e2e::Environment environment({
            { "HOME", program.home.string() },
            { "XDG_DATA_HOME", (program.home / "data").string() },
            { "XDG_CACHE_HOME", (program.home / "cache").string() },
            { "XDG_CONFIG_HOME", (program.home / "config").string() },
            { "NO_AT_BRIDGE", "1" },
        });
        std::string path = program.binary.string();
        char* argv[] = { path.data(), nullptr };

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // The program's own log lines would only mix with the report.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        auto const started = Clock::now();
        int const spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environment.block());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            throw std::runtime_error(fmt::format("cannot start {}", path));

        auto const shown = wait_until_shown(started);
        std::this_thread::sleep_for(settle_time);
        double const memory = pss_mb(pid);
        stop(pid);
        if (!shown)
            throw std::runtime_error(fmt::format("{} showed no page within {} s", program.name, start_limit.count()));
        return { std::chrono::duration<double, std::milli>(*shown - started).count(), memory };
    }

private:
    std::optional<Clock::time_point> wait_until_shown(Clock::time_point started)
    {
        Window window = 0;
        Damage damage = 0;
        std::optional<Clock::time_point> shown;
        while (!shown && Clock::now() - started < start_limit) {
            if (!XPending(m_display)) {
                pollfd fd { ConnectionNumber(m_display), POLLIN, 0 };
                ::poll(&fd, 1, 50);
                if (!XPending(m_display))
                    continue;
            }
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == MapNotify && !window && !event.xmap.override_redirect
                && event.xmap.event == DefaultRootWindow(m_display)) {
                window = event.xmap.window;
                damage = XDamageCreate(m_display, window, XDamageReportNonEmpty);
            } else if (event.type == m_damage_event + XDamageNotify && window
                && reinterpret_cast<XDamageNotifyEvent&>(event).drawable == window) {
                XDamageSubtract(m_display, damage, None, None);
                if (has_content(m_display, window))
                    shown = Clock::now();
            }
        }
        if (damage)
            XDamageDestroy(m_display, damage);
        return shown;
    }

    void stop(pid_t pid)
    {
        auto const tree = descendants_of(pid);
        ::kill(-pid, SIGTERM);
        for (auto const member : tree)
            ::kill(member, SIGTERM);
        auto const deadline = Clock::now() + 5s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ::kill(-pid, SIGKILL);
        for (auto const member : tree)
            ::kill(member, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Drop what the closed window left in the queue.
        XSync(m_display, True);
    }

    Display* m_display;
    int m_damage_event = 0;
};

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    auto const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figures {
    double shown_ms;
    double pss_mb;
};

// Both programs are measured when the first benchmark runs, in alternating order, so that
// whatever else the machine does falls on both alike.
std::map<std::string, Figures> const& figures()
{
    static std::map<std::string, Figures> measured = [] {
        auto const root = std::filesystem::temp_directory_path() / fmt::format("ombrix-bench-start-{}", ::getpid());
        char const* other = std::getenv("OMBRIX_BENCH_PROGRAM");
        std::vector<Program> programs {
            { "bare", OMBRIX_BARE_WINDOW, root / "bare" },
            { "ombrix", other ? other : OMBRIX_SHIPPED, root / "ombrix" },
        };
        if (char const* before = std::getenv("OMBRIX_BENCH_BEFORE"))
            programs.push_back({ "before", before, root / "before" });
        int starts = 9;
        if (char const* value = std::getenv("OMBRIX_BENCH_STARTS"))
            starts = std::max(1, std::atoi(value));
        Starter starter;
        // A first start of each fills its folders (database, web data) and the file cache.
        for (auto const& program : programs)
            starter.start(program);
        std::map<std::string, std::vector<double>> shown, memory;
        for (int i = 0; i < starts; ++i) {
            for (std::size_t j = 0; j < programs.size(); ++j) {
                auto const& program = programs[(i + j) % programs.size()];
                auto const start = starter.start(program);
                shown[program.name].push_back(start.shown_ms);
                memory[program.name].push_back(start.pss_mb);
            }
        }
        std::filesystem::remove_all(root);
        std::map<std::string, Figures> out;
        for (auto const& program : programs) {
            out[program.name] = { median(shown[program.name]), median(memory[program.name]) };
            std::string line;
            for (auto const value : shown[program.name])
                line += fmt::format(" {:.0f}", value);
            fmt::print(stderr, "{} shown (ms):{}\n", program.name, line);
        }
        return out;
    }();
    return measured;
}

void report(benchmark::State& state, std::string const& name)
{
    auto const& all = figures();
    auto const& mine = all.at(name);
    auto const& bare = all.at("bare");
    for (auto _ : state)
        state.SetIterationTime(mine.shown_ms / 1000.0);
    state.counters["pss_MB"] = mine.pss_mb;
    state.counters["shown_vs_bare"] = mine.shown_ms / bare.shown_ms;
    state.counters["pss_vs_bare"] = mine.pss_mb / bare.pss_mb;
}

void BM_StartToWindowShown_BareWindow(benchmark::State& state)
{
    report(state, "bare");
}
void BM_StartToWindowShown_Ombrix(benchmark::State& state)
{
    report(state, "ombrix");
}

BENCHMARK(BM_StartToWindowShown_BareWindow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToWindowShown_Ombrix)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int const before_registered = [] {
    if (std::getenv("OMBRIX_BENCH_BEFORE"))
        benchmark::RegisterBenchmark("BM_StartToWindowShown_Before", [](benchmark::State& state) { report(state, "before"); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    return 0;
}();

}

#include "src/task/runner.hpp"

#include "framework/events/event_backlog.hpp"
#include "framework/json/utf8.hpp"
#include "platform/ascii.hpp"
#include "platform/paths.hpp"
#include "platform/process_await.hpp"
#include "platform/time.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/task/command.hpp"
#include "src/task/endpoints.hpp"
#include "src/task/outcome.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/environment.hpp"
#include "platform/sandbox.hpp"
#include "src/services/ffmpeg_sandbox.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::task {

std::string quote_arg(std::string_view text)
{
    if (text.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string display_command_line(std::string_view command, std::vector<std::string> const& args)
{
    std::string line = quote_arg(command);
    for (auto const& arg : args) {
        line += ' ';
        line += quote_arg(arg);
    }
    return line;
}

std::optional<std::string> output_path_from_args(std::vector<std::string> const& args)
{
    if (args.empty() || records::is_blank(args.back()))
        return std::nullopt;
    return args.back();
}

std::optional<std::string> task_output_path(records::MediaTaskRequest const& task)
{
    if (task.output_path && !records::is_blank(*task.output_path))
        return task.output_path;
    return output_path_from_args(task.args);
}

std::string classify_media_file(std::optional<std::string> const& input_path)
{
    if (!input_path)
        return "video";
    std::string_view whole = *input_path;
    std::string_view path = records::trim_white_space(whole.substr(0, whole.find(" ; ")));
    if (path.empty())
        path = whole;
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    auto separator = path.find_last_of("/\\");
    auto name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0)
        return "video";
    auto const extension = platform::ascii_lower(name.substr(dot + 1));
    for (auto kind : { "mp3", "aac", "wav", "m4a", "ogg", "flac" })
        if (extension == kind)
            return "audio";
    for (auto kind : { "png", "jpg", "jpeg", "bmp", "webp" })
        if (extension == kind)
            return "image";
    if (extension == "gif")
        return "gif";
    return "video";
}

std::string message_line(platform::OutputLine const& line)
{
    return platform::shortened(line, error_message_line_bytes).shown();
}

std::optional<platform::Placement> PagePlacement::of(std::string_view line, platform::Placement placement)
{
    if (records::is_blank(line)) {
        // A blank redraw leaves the row in its place; a blank new line is one the page lacks.
        if (placement == platform::Placement::below)
            m_shown = false;
        return std::nullopt;
    }
    auto const shown = placement == platform::Placement::over && m_shown ? placement : platform::Placement::below;
    m_shown = true;
    return shown;
}

void keep_tail_line(std::deque<platform::OutputLine>& tail, platform::OutputLine line)
{
    if (line.placement == platform::Placement::over && !tail.empty())
        tail.back() = std::move(line);
    else
        tail.push_back(std::move(line));
    while (tail.size() > stderr_tail_lines)
        tail.pop_front();
}

std::string tail_message(std::deque<platform::OutputLine> const& tail)
{
    std::string message;
    auto first = tail.size() > error_message_lines ? tail.size() - error_message_lines : 0;
    for (auto i = first; i < tail.size(); ++i) {
        if (i > first)
            message += '\n';
        message += message_line(tail[i]);
    }
    return message;
}

records::TaskHistoryItem history_row(records::MediaTaskRequest const& task, std::string status,
    std::optional<std::string> error_message, std::int64_t started_at, std::int64_t finished_at)
{
    std::string command_line = task.command + " ";
    for (std::size_t i = 0; i < task.args.size(); ++i) {
        if (i > 0)
            command_line += ' ';
        command_line += task.args[i];
    }
    return records::TaskHistoryItem {
        .id = task.task_id,
        .task_type = task.task_type,
        .status = std::move(status),
        .input_path = task.input_path.value_or(""),
        .output_path = task_output_path(task),
        .created_at = started_at,
        .finished_at = finished_at,
        .error_message = std::move(error_message),
        .task_data = task.serialize(),
        .command_line = std::move(command_line),
    };
}

RunningTasks& RunningTasks::global()
{
    static auto* tasks = new RunningTasks;
    return *tasks;
}

void RunningTasks::insert(std::string const& task_id, std::string const& task_type)
{
    std::lock_guard lock(m_mutex);
    m_tasks.insert_or_assign(task_id, Running { task_type, {} });
}

Result<void> RunningTasks::reserve(std::vector<records::MediaTaskRequest> const& tasks)
{
    std::lock_guard lock(m_mutex);
    std::set<std::string_view> given;
    for (auto const& task : tasks) {
        if (m_tasks.contains(task.task_id))
            return make_error(Code::invalid_argument, fmt::format("the task id {} is already running", task.task_id));
        if (!given.insert(task.task_id).second)
            return make_error(Code::invalid_argument, fmt::format("the task id {} is given more than once", task.task_id));
    }
    for (auto const& task : tasks)
        m_tasks.emplace(task.task_id, Running { task.task_type, {} });
    return {};
}

Result<Plan> RunningTasks::claim(std::string const& task_id, Files files, OwnFiles const& own, Result<OldEntries> walked, std::uint64_t ended,
    Files const& opened)
{
    std::lock_guard lock(m_mutex);
    // Held for the check only: it reads the other tasks' files where they lie.
    std::vector<Files const*> others { &opened };
    for (auto const& [id, running] : m_tasks)
        if (id != task_id && running.files)
            others.push_back(running.files.get());
    // A task left out of the comparison went on writing after the walk, and is no longer left
    // out: its last writes would be taken for this task's. Rare, and walked again as it is now.
    if (m_ended != ended)
        walked = old_entries(files, own.hidden, others);
    auto plan = check(std::move(files), own, others, std::move(walked));
    if (!plan)
        return std::unexpected(std::move(plan).error());
    if (auto found = m_tasks.find(task_id); found != m_tasks.end())
        found->second.files = plan->files;
    for (auto& [id, running] : m_tasks)
        if (id != task_id)
            for (auto const& file : plan->files->files)
                if (file.access != Access::read)
                    running.written_since.push_back(file);
    return plan;
}

std::vector<File> RunningTasks::written_since(std::string const& task_id) const
{
    std::lock_guard lock(m_mutex);
    auto const found = m_tasks.find(task_id);
    return found == m_tasks.end() ? std::vector<File> {} : found->second.written_since;
}

std::vector<pid_t> RunningTasks::children() const
{
    std::lock_guard lock(m_mutex);
    std::vector<pid_t> found;
    for (auto const& [id, running] : m_tasks)
        if (running.child > 0)
            found.push_back(running.child);
    return found;
}

void RunningTasks::set_child(std::string const& task_id, pid_t child)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_tasks.find(task_id); found != m_tasks.end())
        found->second.child = child;
}

void RunningTasks::remove(std::string const& task_id)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_tasks.find(task_id); found != m_tasks.end()) {
        m_ended += found->second.files != nullptr;
        m_tasks.erase(found);
    }
}

std::uint64_t RunningTasks::ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

bool RunningTasks::contains(std::string_view task_id) const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.find(task_id) != m_tasks.end();
}

bool RunningTasks::any_of_type(std::optional<std::string> const& task_type) const
{
    std::lock_guard lock(m_mutex);
    if (!task_type || records::is_blank(*task_type))
        return !m_tasks.empty();
    for (auto const& [id, running] : m_tasks)
        if (running.task_type == *task_type)
            return true;
    return false;
}

void emit_media_task_event(framework::AppHandle const& app, records::MediaTaskRequest const& task,
    std::string_view event_type, std::optional<std::uint32_t> progress, std::optional<std::string> output_path,
    std::optional<std::uint64_t> output_size, std::optional<std::string> error_message)
{
    records::MediaTaskEvent event {
        .task_id = task.task_id,
        .task_type = task.task_type,
        .file_type = classify_media_file(task.input_path),
        .event_type = std::string(event_type),
        .progress = progress,
        .output_path = std::move(output_path),
        .output_size = output_size,
        .error_message = std::move(error_message),
    };
    try {
        app.emit_json_text("media_task_event", event.serialize());
    } catch (...) {
        // A failed emission is dropped; the run goes on.
    }
}

void emit_media_task_log(framework::AppHandle const& app, records::MediaTaskRequest const& task,
    std::string_view stream, std::string line, std::shared_ptr<framework::EventBacklog> backlog,
    platform::Placement placement)
{
    if (records::is_blank(line))
        return;
    records::MediaTaskLogEvent event {
        .task_id = task.task_id,
        .task_type = task.task_type,
        .stream = std::string(stream),
        .line = std::move(line),
        .ts = now_ms(),
        .redraw = placement == platform::Placement::over,
    };
    try {
        app.emit_json_text("media_task_log", event.serialize(), std::move(backlog));
    } catch (...) {
    }
}

namespace {

struct StderrTail {
    std::mutex mutex;
    std::deque<platform::OutputLine> lines;
};

std::optional<std::uint64_t> entry_size(std::optional<std::string> const& path)
{
    if (!path)
        return std::nullopt;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

void print_console_line(std::string const& task_id, std::string const& display)
{
    auto line = fmt::format("[media_task][run_task] id={} cmd={}\n", task_id, display);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}

namespace {

// A run told to keep its errors to itself would hide the refused write that ends it as
// failed: its errors then come as FFmpeg's report, on standard error, whatever the level.
std::optional<std::vector<std::string>> environment_for(Command const& command)
{
    if (!command.log_level || *command.log_level >= 16)
        return std::nullopt;
    auto environment = platform::child_environment();
    std::erase_if(environment, [](std::string const& entry) { return entry.starts_with("FFREPORT="); });
    environment.emplace_back("FFREPORT=file=/dev/stderr:level=16");
    return environment;
}

// g++ 12 pairs asio's recycled frame allocation with the sized delete of another frame when it
// inlines the awaited coroutines from here on; both go through asio's own allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Runs the child to its end; the error message of the run, none when it succeeded.
asio::awaitable<std::optional<std::string>> run_child(framework::AppHandle app, records::MediaTaskRequest const& task,
    Command const& command, Plan plan)
{
    auto const held = std::make_shared<Outcome const>(plan);
    auto shared_task = std::make_shared<records::MediaTaskRequest const>(task);
    auto tail = std::make_shared<StderrTail>();
    // The child's pipes are not read while the page is behind on this run's lines: the child
    // waits, as under a terminal, and every line still arrives.
    auto gate = std::make_shared<platform::ReadGate>();
    auto backlog = std::make_shared<framework::EventBacklog>(
        framework::EventBacklog::default_limits, [gate] { gate->hold(); }, [gate] { gate->release(); });
    // One for each stream: each reader hands its own lines in order.
    auto placements = std::make_shared<std::array<PagePlacement, 2>>();
    auto on_line = [app, shared_task, tail, backlog, placements](platform::Stream stream, platform::OutputLine line) {
        bool const out = stream == platform::Stream::out;
        auto shown = line.shown();
        if (auto const placement = (*placements)[out ? 0 : 1].of(shown, line.placement))
            emit_media_task_log(app, *shared_task, out ? "stdout" : "stderr", std::move(shown), backlog, *placement);
        if (out)
            return;
        std::lock_guard lock(tail->mutex);
        keep_tail_line(tail->lines, std::move(line));
    };
    platform::SpawnOptions options {
        .program = task.command,
        .args = task.args,
        .env = environment_for(command),
        .cwd = plan.files->cwd.value_or(""),
        // A conversion of ours must not run on unseen once we are gone.
        .lifetime = platform::SpawnOptions::Lifetime::tied,
        // The program's own files are the sandbox's to add, before the rest.
        .sandbox = services::ffmpeg_sandbox(std::move(plan.writable), std::move(plan.kept)),
    };
    // Completes after both streams are read to their end and the child is reaped, so the
    // final event follows every log line.
    std::function<void(pid_t)> on_started = [id = task.task_id](pid_t child) { RunningTasks::global().set_child(id, child); };
    auto status = co_await platform::async_run(std::move(options), std::move(on_line), gate, std::move(on_started), asio::use_awaitable);
    // Reaped: its id may be another process's by now.
    RunningTasks::global().set_child(task.task_id, 0);

    // A start that fails names the file it tried: the system's text alone does not say which.
    if (!status)
        co_return fmt::format("{}: {}", task.command, status.error().message);
    // Decided by the files and the exit status; the child's lines only tell the user why.
    // Whatever the exit status: what was there must be as it was.
    if (auto changed = held->changed_old_entry(RunningTasks::global().written_since(task.task_id)))
        co_return changed;
    if (status->success())
        co_return held->unwritten_output();
    std::lock_guard lock(tail->mutex);
    auto const held_note = held->held_words().empty() ? std::string()
                                                      : fmt::format(" (read-only to this task: {})", fmt::join(held->held_words(), ", "));
    auto const ended = "process exited with status " + status->text();
    if (tail->lines.empty())
        co_return ended + held_note;
    // FFmpeg's last lines do not say that it was killed: the status does, after them.
    if (status->kind == platform::ExitStatus::Kind::signaled)
        co_return tail_message(tail->lines) + "\n" + ended + held_note;
    co_return tail_message(tail->lines) + held_note;
}

}

namespace {

// What the running tasks' children hold open for writing. A reading walks every running
// child's process tree, so a flood of starts shares them: a start takes the first reading
// that begins after it asked (the state of a moment after its request, as a reading of its
// own would give), and readings run one at a time, not one for each start.
class OpenForWriting {
public:
    static OpenForWriting& global()
    {
        static auto* reading = new OpenForWriting;
        return *reading;
    }

    Files read()
    {
        std::unique_lock lock(m_mutex);
        // One under way began before this request: only a later one will do.
        auto const wanted = m_begun + 1;
        while (m_done < wanted) {
            if (m_reading) {
                m_changed.wait(lock);
                continue;
            }
            m_reading = true;
            auto const number = ++m_begun;
            lock.unlock();
            Files found;
            try {
                for (auto const child : RunningTasks::global().children())
                    for (auto& file : files_open_for_writing(child))
                        found.files.push_back(std::move(file));
            } catch (...) {
                lock.lock();
                m_reading = false;
                m_changed.notify_all();
                throw;
            }
            lock.lock();
            m_last = std::move(found);
            m_done = number;
            m_reading = false;
            m_changed.notify_all();
        }
        return m_last;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_begun { 0 };
    std::uint64_t m_done { 0 };
    bool m_reading { false };
    Files m_last;
};

// The task's files resolved on the blocking pool, then checked and claimed under one lock.
asio::awaitable<Result<Plan>> prepare(records::MediaTaskRequest const& task, Command const& command, Result<std::optional<std::string>> const& folder)
{
    if (!folder)
        co_return std::unexpected(folder.error());
    auto const cwd = *folder;
    auto own = own_files();
    // The FFmpeg that runs, a script perhaps, is ours too.
    if (auto program = program_file(task.command))
        own.files.push_back(std::move(*program));
    // Without namespaces the child sees the instance's folder, its secret among its files.
    if (platform::sandbox::unavailable())
        if (auto reached = check_endpoints(command, cwd, own); !reached)
            co_return std::unexpected(std::move(reached).error());
    // With what the running tasks' children hold open for writing now, named in their words or
    // not, and the old entries of its folders: walked here, side by side with other starts.
    struct Read {
        Files files, opened;
        Result<OldEntries> walked;
        std::uint64_t ended;
    };
    auto work = [&command, &task, &own, cwd]() -> Result<Read> {
        auto const ended = RunningTasks::global().ended();
        auto opened = OpenForWriting::global().read();
        auto files = resolve(command, task, cwd);
        auto walked = old_entries(files, own.hidden);
        return Read { std::move(files), std::move(opened), std::move(walked), ended };
    };
    std::string name = "resolve";
    auto files = co_await framework::join_blocking(std::move(name), std::move(work));
    if (!files)
        co_return std::unexpected(std::move(files).error());
    // Names only the input knows are held by the binds alone: with no namespaces, nothing would.
    if (auto const& unnamed = files->files.input_named_writes; !unnamed.empty())
        if (auto why = platform::sandbox::unavailable())
            co_return make_error(Code::invalid_argument,
                fmt::format("the output names of {} \"\" are the input's own, and no sandbox can hold the task's files here ({}): give it a name",
                    unnamed.front(), *why));
    co_return RunningTasks::global().claim(task.task_id, std::move(files->files), own, std::move(files->walked), files->ended, files->opened);
}

// From the words to the child's end: the run's error message, none when it succeeded.
asio::awaitable<std::optional<std::string>> execute(framework::AppHandle app, records::MediaTaskRequest const& task)
{
    auto const command = parse(task.args);
    auto folder = working_folder(task);
    std::optional<std::string> cwd = folder ? *folder : std::nullopt;
    auto display = display_command_line(task.command, task.args);
    print_console_line(task.task_id, display);
    emit_media_task_log(app, task, "stdout",
        fmt::format("[runner] executable={} cwd={} cmd={}", task.command, cwd.value_or(""), display));

    // Refused before the start: nothing runs and the input stays as it was.
    auto plan = co_await prepare(task, command, folder);
    if (!plan)
        co_return std::move(plan).error().message;
    auto message = co_await run_child(app, task, command, std::move(*plan));
    co_return message;

}

}

asio::awaitable<void> run_task(framework::AppHandle app, records::MediaTaskRequest task)
{
    auto& running = RunningTasks::global();
    running.insert(task.task_id, task.task_type);

    auto removed = co_await storage::remove_queued_task(task.task_id);
    (void)removed;

    auto const started_at = now_ms();
    emit_media_task_event(app, task, "progress", 5, std::nullopt, std::nullopt, std::nullopt);
    // A row from the start: a run the end of the program cuts short is found at the next
    // start and recorded as failed, so its partial files are not taken for whole ones.
    auto under_way = co_await storage::record_task_history(history_row(task, "processing", std::nullopt, started_at, started_at));
    (void)under_way;

    auto error_message = co_await execute(app, task);
    // Names read from the disk may not be UTF-8: the event and the row carry one text, which
    // a row reader would otherwise drop whole.
    if (error_message)
        error_message = json::to_valid_utf8(*error_message);

    std::string result_status;
    if (error_message) {
        emit_media_task_event(app, task, "error", 100, std::nullopt, std::nullopt, error_message);
        result_status = "error";
    } else {
        auto output = task_output_path(task);
        auto size = entry_size(output);
        emit_media_task_event(app, task, "complete", 100, output, size, std::nullopt);
        result_status = "finished";
    }
    auto row = history_row(task, std::move(result_status), std::move(error_message), started_at, now_ms());
    auto recorded = co_await storage::record_task_history(std::move(row));
    (void)recorded;

    running.remove(task.task_id);
}

#pragma GCC diagnostic pop

}

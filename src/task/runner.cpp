#include "src/task/runner.hpp"

#include "framework/events/event_backlog.hpp"
#include "platform/ascii.hpp"
#include "platform/paths.hpp"
#include "platform/process_await.hpp"
#include "platform/time.hpp"
#include "src/records/white_space.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/task/ffmpeg_arguments.hpp"
#include "src/services/ffmpeg_sandbox.hpp"
#include "src/task/files_read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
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

namespace {

bool is_default_download_folder(std::string const& folder)
{
    auto downloads = platform::downloads_dir();
    if (!downloads)
        return false;
    auto const normal = [](std::filesystem::path path) {
        auto text = path.lexically_normal().string();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    };
    return normal(*downloads) == normal(folder);
}

}

Result<std::optional<std::string>> working_folder(
    std::optional<std::string> const& output_path, std::optional<std::string> const& written_output)
{
    // A name is its characters: " lead.wav" is written with its blank, so nothing is trimmed.
    if (!output_path || records::is_blank(*output_path))
        return std::nullopt;
    std::string_view path = *output_path;
    // A URL names no folder here: the child keeps ours.
    if (path.starts_with("file:"))
        path.remove_prefix(5);
    else if (has_protocol(path))
        return std::nullopt;
    // The page joins a relative output to the folder it runs in ("hls/out.m3u8" in F is
    // F/hls/out.m3u8): that folder, not the output's own, is where the child's relative names
    // (the output, its segments) are taken from.
    std::string_view parent;
    if (written_output && !written_output->empty() && !written_output->starts_with('/') && path.size() > written_output->size() + 1
        && path.ends_with(*written_output) && path[path.size() - written_output->size() - 1] == '/') {
        parent = path.substr(0, path.size() - written_output->size() - 1);
    } else {
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        auto slash = path.rfind('/');
        if (path.empty() || path == "/" || slash == std::string_view::npos)
            return std::nullopt;
        parent = path.substr(0, slash);
    }
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    std::string folder = parent.empty() ? std::string("/") : std::string(parent);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return folder;
    // In our own folder a relative output would land beside us, reported as done.
    if (::stat(folder.c_str(), &info) == 0)
        return make_error(Code::invalid_argument, fmt::format("the output folder {} is not a folder", folder));
    // The default download folder is ours to make: a profile may never have had one. A
    // folder the user picked and lost is theirs to bring back.
    if (is_default_download_folder(folder)) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (!error && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return folder;
    }
    // An output the command names by its full path does not need its folder to run in: FFmpeg
    // makes some folders itself (a playlist's), or fails naming the file. The child runs in the
    // nearest folder of it that exists, where the command's relative names land beside it.
    if (written_output && written_output->starts_with('/') && path == *written_output) {
        for (auto parent = std::filesystem::path(folder).parent_path(); !parent.empty(); parent = parent.parent_path()) {
            if (::stat(parent.c_str(), &info) == 0)
                return S_ISDIR(info.st_mode) ? std::optional(parent.string()) : std::nullopt;
            if (parent == parent.root_path())
                break;
        }
    }
    return make_error(Code::not_found, fmt::format("the output folder {} does not exist", folder));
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
    m_tasks.insert_or_assign(task_id, Running { task_type, {}, {} });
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
        m_tasks.emplace(task.task_id, Running { task.task_type, {}, {} });
    return {};
}

std::vector<std::filesystem::path> RunningTasks::files_of_others(std::string const& task_id) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::filesystem::path> files;
    for (auto const& [id, running] : m_tasks) {
        if (id == task_id)
            continue;
        files.insert(files.end(), running.reads.begin(), running.reads.end());
        for (auto const& output : running.outputs)
            files.push_back(output.path);
    }
    return files;
}

Result<void> RunningTasks::claim_outputs(std::string const& task_id, TaskFiles const& files, OwnFiles const& own,
    std::vector<std::filesystem::path> reads)
{
    // Resolved here, once, and outside the lock.
    std::vector<std::filesystem::path> resolved_reads;
    for (auto const& path : reads) {
        std::error_code error;
        if (auto resolved = std::filesystem::weakly_canonical(path, error); !error)
            resolved_reads.push_back(std::move(resolved));
    }
    auto outputs = files.outputs;
    for (auto& output : outputs) {
        std::error_code error;
        if (auto resolved = std::filesystem::weakly_canonical(output.path, error); !error) {
            output.path = std::move(resolved);
            output.resolved = true;
        }
    }
    std::lock_guard lock(m_mutex);
    std::vector<TaskFiles::Named> others;
    for (auto const& [id, running] : m_tasks)
        if (id != task_id)
            others.insert(others.end(), running.outputs.begin(), running.outputs.end());
    TRY_VOID(check_task_files(files, own, others));
    if (auto found = m_tasks.find(task_id); found != m_tasks.end()) {
        found->second.outputs = std::move(outputs);
        found->second.reads = std::move(resolved_reads);
    }
    return {};
}

void RunningTasks::remove(std::string const& task_id)
{
    std::lock_guard lock(m_mutex);
    m_tasks.erase(task_id);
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
    std::optional<platform::OutputLine> refused;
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

// Runs the child to its end; the error message of the run, none when it succeeded.
// FFmpeg's own words for a write the sandbox refused (EROFS): a tee slave that fails says
// so and the run still exits 0.
constexpr std::string_view refused_write = "Read-only file system";
// Where FFmpeg says only that it could not open a file, and goes on (the HLS muxer's
// segments): a refusal when the name is one the sandbox holds.
constexpr std::string_view open_failures[] = { "Failed to open", "Could not open", "error opening" };

// FFmpeg's level for a -v or -loglevel value ("quiet", "repeat+error", "-8"); none when
// it is not one.
std::optional<int> ffmpeg_log_level(std::string_view value)
{
    auto const last = value.rfind('+');
    auto const name = last == std::string_view::npos ? value : value.substr(last + 1);
    static constexpr std::pair<std::string_view, int> names[] = { { "quiet", -8 }, { "panic", 0 }, { "fatal", 8 }, { "error", 16 },
        { "warning", 24 }, { "info", 32 }, { "verbose", 40 }, { "debug", 48 }, { "trace", 56 } };
    for (auto const& [known, level] : names)
        if (name == known)
            return level;
    int level = 0;
    auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), level);
    if (error != std::errc() || end != name.data() + name.size() || name.empty())
        return std::nullopt;
    return level;
}

// A run told to keep its errors to itself would hide the refused write that ends it as
// failed: its errors then come as FFmpeg's report, on standard error, whatever the level.
std::optional<std::vector<std::string>> environment_for(std::vector<std::string> const& args)
{
    std::optional<int> level;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-v" || args[i] == "-loglevel")
            if (auto const read = ffmpeg_log_level(args[i + 1]))
                level = read;
    if (!level || *level >= 16)
        return std::nullopt;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("FFREPORT="))
            environment.emplace_back(*entry);
    environment.emplace_back("FFREPORT=file=/dev/stderr:level=16");
    return environment;
}

// The files and folders a task's child gets read-only, links resolved.
class HeldPaths {
public:
    // resolved: paths resolved already (the running tasks'), which cost a stat each.
    HeldPaths(std::vector<std::filesystem::path> const& read_only, std::vector<std::filesystem::path> const& resolved,
        std::optional<std::string> const& cwd)
        : m_base(cwd.value_or(""))
    {
        for (auto const& path : read_only) {
            std::error_code error;
            auto const real = std::filesystem::canonical(path, error);
            if (error)
                continue;
            (std::filesystem::is_directory(real, error) ? m_folders : m_files).insert(real.string());
        }
        for (auto const& path : resolved) {
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0)
                (S_ISDIR(info.st_mode) ? m_folders : m_files).insert(path.string());
        }
    }

    bool holds(std::filesystem::path path) const
    {
        if (path.is_relative() && !m_base.empty())
            path = m_base / path;
        std::error_code error;
        auto const resolved = std::filesystem::weakly_canonical(path, error);
        if (error)
            return false;
        if (m_files.contains(resolved.string()))
            return true;
        for (auto at = resolved.parent_path(); !at.empty(); at = at.parent_path()) {
            if (m_folders.contains(at.string()))
                return true;
            if (at == at.parent_path())
                break;
        }
        return false;
    }

    // A line of FFmpeg's that says a write was refused.
    bool refused(std::string_view line) const
    {
        if (line.find(refused_write) != std::string_view::npos)
            return true;
        if (std::none_of(std::begin(open_failures), std::end(open_failures), [&](auto phrase) { return line.find(phrase) != std::string_view::npos; }))
            return false;
        // The name is quoted, or follows the last ": ".
        std::vector<std::string_view> names;
        if (auto const open = line.find('\''); open != std::string_view::npos)
            if (auto const close = line.find('\'', open + 1); close != std::string_view::npos)
                names.push_back(line.substr(open + 1, close - open - 1));
        if (auto const colon = line.rfind(": "); colon != std::string_view::npos)
            names.push_back(line.substr(colon + 2));
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return !name.empty() && holds(std::filesystem::path(name)); });
    }

    // The task's words that name one of them: FFmpeg's own line does not always name the
    // file ("fopen: Read-only file system").
    std::vector<std::string> words_of(TaskFiles const& files) const
    {
        std::vector<std::string> words;
        for (auto const& written : files.written)
            if (holds(written.path) && std::find(words.begin(), words.end(), written.text) == words.end())
                words.push_back(written.text);
        return words;
    }

private:
    std::filesystem::path m_base;
    std::set<std::string> m_files, m_folders;
};

asio::awaitable<std::optional<std::string>> run_child(framework::AppHandle app, records::MediaTaskRequest const& task,
    std::optional<std::string> cwd, platform::SpawnOptions::Sandbox sandbox, std::shared_ptr<HeldPaths const> held,
    std::vector<std::string> held_words)
{
    auto shared_task = std::make_shared<records::MediaTaskRequest const>(task);
    auto tail = std::make_shared<StderrTail>();
    // The child's pipes are not read while the page is behind on this run's lines: the child
    // waits, as under a terminal, and every line still arrives.
    auto gate = std::make_shared<platform::ReadGate>();
    auto backlog = std::make_shared<framework::EventBacklog>(
        framework::EventBacklog::default_limits, [gate] { gate->hold(); }, [gate] { gate->release(); });
    // One for each stream: each reader hands its own lines in order.
    auto placements = std::make_shared<std::array<PagePlacement, 2>>();
    auto on_line = [app, shared_task, tail, backlog, placements, held](platform::Stream stream, platform::OutputLine line) {
        bool const out = stream == platform::Stream::out;
        auto shown = line.shown();
        if (auto const placement = (*placements)[out ? 0 : 1].of(shown, line.placement))
            emit_media_task_log(app, *shared_task, out ? "stdout" : "stderr", std::move(shown), backlog, *placement);
        if (out)
            return;
        std::lock_guard lock(tail->mutex);
        if (!tail->refused && held->refused(line.text))
            tail->refused = line;
        keep_tail_line(tail->lines, std::move(line));
    };
    platform::SpawnOptions options {
        .program = task.command,
        .args = task.args,
        .env = environment_for(task.args),
        .cwd = cwd.value_or(""),
        // A conversion of ours must not run on unseen once we are gone.
        .lifetime = platform::SpawnOptions::Lifetime::tied,
        .sandbox = std::move(sandbox),
    };
    // Completes after both streams are read to their end and the child is reaped, so the
    // final event follows every log line.
    auto status = co_await platform::async_run(std::move(options), std::move(on_line), gate, asio::use_awaitable);

    // A start that fails names the file it tried: the system's text alone does not say which.
    if (!status)
        co_return fmt::format("{}: {}", task.command, status.error().message);
    std::lock_guard lock(tail->mutex);
    // Whatever the exit status: the file the line names was not written as asked.
    if (tail->refused) {
        auto message = "a protected file was not written: " + message_line(*tail->refused);
        if (!held_words.empty())
            message += fmt::format(" (read-only to this task: {})", fmt::join(held_words, ", "));
        co_return message;
    }
    if (status->success())
        co_return std::nullopt;
    if (!tail->lines.empty())
        co_return tail_message(tail->lines);
    co_return "process exited with status " + status->text();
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

    auto const roles = argument_roles(task.args);
    auto folder = working_folder(task.output_path,
        roles.outputs.empty() ? std::nullopt : std::optional<std::string>(roles.outputs.front()));
    std::optional<std::string> cwd = folder ? *folder : std::nullopt;
    auto display = display_command_line(task.command, task.args);
    print_console_line(task.task_id, display);
    emit_media_task_log(app, task, "stdout",
        fmt::format("[runner] executable={} cwd={} cmd={}", task.command, cwd.value_or(""), display));

    // Refused before the start: nothing runs and the input stays as it was.
    auto own = own_files();
    // The FFmpeg that runs, a script perhaps, is ours too.
    if (auto program = program_file(task.command))
        own.files.push_back(std::move(*program));
    auto const files = task_files(task, cwd);
    auto reads = files_read(task.args, cwd);
    for (auto const& input : files.inputs)
        reads.push_back(input.path);
    Result<void> ready;
    // Shell text would reach FFmpeg as file names: the page refuses it first, this holds for
    // every caller.
    if (auto const word = shell_syntax_word(task.args))
        ready = make_error(Code::invalid_argument,
            fmt::format("{} is shell syntax: the workbench runs one FFmpeg command, without a shell", *word));
    else if (!folder)
        ready = std::unexpected(folder.error());
    else
        ready = running.claim_outputs(task.task_id, files, own, reads);
    std::optional<std::string> error_message;
    if (ready) {
        // What it reads and what the other running tasks read and write are read-only to the
        // child, whatever its words name; the sandbox adds the program's own files.
        auto read_only = std::move(reads);
        // Every file it may write keeps its folder from being bound whole.
        std::vector<std::filesystem::path> writable;
        if (cwd)
            writable.emplace_back(*cwd);
        for (auto const& written : files.written)
            writable.push_back(written.path.parent_path());
        auto running_files = running.files_of_others(task.task_id);
        auto const running_count = running_files.size();
        auto const others = services::running_files_to_bind(std::move(running_files), writable);
        auto held_paths = read_only;
        held_paths.insert(held_paths.end(), own.files.begin(), own.files.end());
        held_paths.insert(held_paths.end(), own.folders.begin(), own.folders.end());
        auto held = std::make_shared<HeldPaths const>(held_paths, others, cwd);
        auto words = held->words_of(files);
        auto sandbox = services::ffmpeg_sandbox(std::move(read_only), std::move(writable), others, running_count - others.size());
        error_message = co_await run_child(app, task, cwd, std::move(sandbox), std::move(held), std::move(words));
    } else
        error_message = std::move(ready).error().message;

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

}

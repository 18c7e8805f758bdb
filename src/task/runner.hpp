#pragma once
// The task runner: one run per submitted task, from registration to unregistration, with
// its lifecycle and log events and its history row.

#include "framework/app/app_handle.hpp"
#include "platform/line_splitter.hpp"
#include "src/records/task_records.hpp"
#include "src/task/check.hpp"

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::task {

inline constexpr std::size_t stderr_tail_lines = 80;
inline constexpr std::size_t error_message_lines = 8;
// Bytes kept of each line of an error message: the page shows it in a tooltip and the
// history keeps it, while a log line may be 64 KiB.
inline constexpr std::size_t error_message_line_bytes = 512;

// Wrapped in double quotes (inner quotes escaped) when it holds a blank, tab or quote.
std::string quote_arg(std::string_view text);
std::string display_command_line(std::string_view command, std::vector<std::string> const& args);
// The last argument, when there is one and it is not blank.
std::optional<std::string> output_path_from_args(std::vector<std::string> const& args);
// output_path when it is not blank, else the last argument; both untrimmed.
std::optional<std::string> task_output_path(records::MediaTaskRequest const& task);
// "audio", "image", "gif" or "video", from the first input's extension.
std::string classify_media_file(std::optional<std::string> const& input_path);
// At most error_message_line_bytes of the line: its start and its end, where FFmpeg gives its
// reason, around the number of bytes cut out (the process layer's own count included).
std::string message_line(platform::OutputLine const& line);
// The last error_message_lines of the tail, each through message_line, joined by "\n".
std::string tail_message(std::deque<platform::OutputLine> const& tail);
// created_at is the start, finished_at the end of the run.
records::TaskHistoryItem history_row(records::MediaTaskRequest const& task, std::string status,
    std::optional<std::string> error_message, std::int64_t started_at, std::int64_t finished_at);

// Task id -> task type and outputs of the runs under way. Each call holds the lock for one
// operation.
class RunningTasks {
public:
    static RunningTasks& global();

    void insert(std::string const& task_id, std::string const& task_type);
    // Every task of one submission at once, or none: an id that runs, or that comes twice,
    // would share one claim with the task it repeats.
    Result<void> reserve(std::vector<records::MediaTaskRequest> const& tasks);
    // check() against every file of the other running tasks; when it passes, the task's files
    // are held against every task that starts while it runs.
    // opened: what the running tasks' children hold open for writing, read before the claim
    // (children()), so no claim holds the lock through a reading of /proc.
    // walked: old_entries() of its files, read before the claim, so no claim holds the lock
    // through a walk of its folders; ended: ended() before that walk. A task that ended since
    // wrote on after the walk, where it is no longer left out: then the folders are walked again.
    Result<Plan> claim(std::string const& task_id, Files files, OwnFiles const& own, Result<OldEntries> walked, std::uint64_t ended,
        Files const& opened = {});
    // How many tasks that claimed their files have ended.
    std::uint64_t ended() const;
    std::vector<pid_t> children() const;
    // The files the tasks claimed after this one write: an old file one of them changed was
    // theirs to change.
    std::vector<File> written_since(std::string const& task_id) const;
    // The child of a task that runs: the files it holds open for writing are held as its own.
    // 0 once it has ended.
    void set_child(std::string const& task_id, pid_t child);
    void remove(std::string const& task_id);
    bool contains(std::string_view task_id) const;
    // A blank or absent type asks whether anything runs; else an exact match of the type.
    bool any_of_type(std::optional<std::string> const& task_type) const;

private:
    mutable std::mutex m_mutex;
    struct Running {
        std::string task_type;
        // Resolved once, before its claim: a later start only asks what is there now.
        std::shared_ptr<Files const> files;
        pid_t child = 0;
        std::vector<File> written_since;
    };
    std::map<std::string, Running, std::less<>> m_tasks;
    std::uint64_t m_ended = 0;
};

void emit_media_task_event(framework::AppHandle const& app, records::MediaTaskRequest const& task,
    std::string_view event_type, std::optional<std::uint32_t> progress, std::optional<std::string> output_path,
    std::optional<std::uint64_t> output_size, std::optional<std::string> error_message);

// Nothing is emitted for a line that is blank after trimming.
void emit_media_task_log(framework::AppHandle const& app, records::MediaTaskRequest const& task,
    std::string_view stream, std::string line, std::shared_ptr<framework::EventBacklog> backlog = {},
    platform::Placement placement = platform::Placement::below);

// Where the page draws one stream's lines. A blank line is not sent, so a redraw over it is a
// new row there, never drawn over the line the page shows before it, which a terminal keeps.
class PagePlacement {
public:
    // None for a line that is not sent.
    std::optional<platform::Placement> of(std::string_view line, platform::Placement placement);

private:
    // The page's last row of the stream is the line a redraw would be drawn over.
    bool m_shown { false };
};

// The run's last standard-error lines, for its error message: a redrawn line takes the place
// of the one it is drawn over, so a run of redraws leaves its last state, not a full tail.
void keep_tail_line(std::deque<platform::OutputLine>& tail, platform::OutputLine line);

// Never fails: every failure after registration ends in the task's error event.
asio::awaitable<void> run_task(framework::AppHandle app, records::MediaTaskRequest task);

}

#include "src/services/system_ffmpeg.hpp"

#include "framework/json/utf8.hpp"
#include "framework/log/log.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/ascii.hpp"
#include "platform/console_text.hpp"
#include "platform/lines.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "src/records/log_targets.hpp"
#include "src/records/white_space.hpp"
#include "src/services/ffmpeg_install.hpp"
#include "src/services/ffmpeg_sandbox.hpp"
#include "src/services/folder_walk.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_store.hpp"
#include "src/storage/installed_versions.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = records::commands_log_target;
constexpr std::string_view program_name = "ffmpeg";
constexpr std::size_t candidates_shown = 8;

std::optional<std::string> environment_text(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Stands where the other system uses the search-path tool: every executable `ffmpeg`
// in a PATH folder, in PATH order. Only absolute folders count: an empty or relative entry
// would make the working folder a search place.
void push_path_candidates(std::vector<std::string>& list, std::optional<std::string> const& path)
{
    if (!path)
        return;
    for (auto const folder : platform::path_search_folders(*path)) {
        std::string file(folder);
        if (!file.ends_with('/'))
            file += '/';
        file += program_name;
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0) {
            push_probe_candidate(list, json::to_valid_utf8(file));
            std::error_code error;
            auto const real = fs::canonical(file, error);
            if (!error && real.native() != file)
                push_probe_candidate(list, json::to_valid_utf8(real.native()));
        }
    }
}

// The first regular file named "ffmpeg" or "ffmpeg.exe" (ASCII case ignored) below a
// package's folder, in the order of the build's search: a folder's files before its
// sub-folders, inside one folder the exact spelling "ffmpeg" first. Only a candidate: the
// probe runs it and takes what answers, so nothing here must decide whether it runs.
std::optional<fs::path> find_package_executable(fs::path const& root)
{
    auto const rank = [](fs::directory_entry const& entry, fs::file_type type) -> std::optional<unsigned> {
        auto const name = entry.path().filename().string();
        if (type != fs::file_type::regular || !json::is_valid_utf8(name))
            return std::nullopt;
        if (name == program_name)
            return 0;
        auto const lower = platform::ascii_lower(name);
        if (lower == program_name || lower == "ffmpeg.exe")
            return 1;
        return std::nullopt;
    };
    return first_file_below(root, rank, [](fs::directory_entry const&) { return true; });
}

void push_package_candidates(std::vector<std::string>& list, std::optional<std::string> const& local_app_data)
{
    if (!local_app_data)
        return;
    auto const packages = fs::path(*local_app_data) / "Microsoft" / "WinGet" / "Packages";
    std::vector<std::string> found;
    std::error_code error;
    fs::directory_iterator it(packages, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code entry_error;
        if (!it->is_directory(entry_error) || entry_error)
            continue;
        auto const name = it->path().filename().native();
        if (!json::is_valid_utf8(name) || platform::ascii_lower(name).find(program_name) == std::string::npos)
            continue;
        if (auto file = find_package_executable(it->path()))
            push_probe_candidate(found, json::to_valid_utf8(file->native()));
    }
    for (auto& candidate : found)
        push_probe_candidate(list, std::move(candidate));
}

// What one run of a candidate came to.
struct RunOutcome {
    std::optional<std::string> spawn_error {};
    // None when the child did not exit by itself: a signal, or killed at the time limit.
    std::optional<int> code {};
    std::string out {};
    std::string err {};
    // Ran into the time limit, whether the child or something it left holding its output hung.
    bool timed_out { false };
    // "exit code: 127", "signal: 11 (SIGSEGV)".
    std::string status {};
};

RunOutcome run_version(std::string const& program, std::vector<std::string> args, std::chrono::milliseconds limit)
{
    platform::SpawnOptions const options {
        .program = program,
        .args = std::move(args),
        .time_limit = limit,
        .form = platform::SpawnOptions::Form::bytes,
        // We wait on it: a candidate that hangs must not outlive us, nor what it started.
        .lifetime = platform::SpawnOptions::Lifetime::tied,
        // A candidate is anything found on disk; it runs where it cannot write our files.
        .sandbox = ffmpeg_sandbox(),
    };
    std::promise<Result<platform::Output>> finished;
    auto output = finished.get_future();
    auto started = platform::capture(options, [&finished](Result<platform::Output> result) {
        finished.set_value(std::move(result));
    });
    if (!started)
        return { .spawn_error = started.error().message };
    auto result = output.get();
    // The time limit: the child was killed, so there is no code. Any other failure is the
    // start's, which a sandboxed start reports at its end: the exec inside was refused.
    if (!result && result.error().code == Code::timed_out)
        return { .timed_out = true };
    if (!result)
        return { .spawn_error = result.error().message };
    return {
        .code = result->status.kind == platform::ExitStatus::Kind::exited ? std::optional(result->status.value) : std::nullopt,
        .out = std::move(result->out),
        .err = std::move(result->err),
        .status = result->status.text(),
    };
}

// The file a run of the candidate starts, as the process layer finds it, with its links
// resolved; none when there is no such file.
std::optional<std::string> started_file(std::string const& candidate)
{
    std::string file = candidate;
    if (candidate.find('/') == std::string::npos) {
        file.clear();
        // The folders are views into this text: it has to outlive the loop.
        auto const search_path = environment_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
        for (auto const folder : platform::path_search_folders(search_path)) {
            auto const path = fmt::format("{}/{}", folder, candidate);
            if (::access(path.c_str(), X_OK) == 0 && names_existing_file(path)) {
                file = path;
                break;
            }
        }
    }
    std::error_code error;
    auto real = fs::canonical(file, error);
    if (file.empty() || error)
        return std::nullopt;
    return real.native();
}

// A file as it was when it hung: the same device, inode and modification time is the
// same program, whatever name it is reached under; a file replaced or rebuilt since is
// another one.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    std::int64_t modified_s;
    long modified_ns;

    bool operator==(FileIdentity const&) const = default;
};

std::optional<FileIdentity> identity_of(std::string const& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity { info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec };
}

// Files that ran into the time limit, for the life of the process: one hanging ffmpeg
// costs one limit, not one for each probe, resolve or name it is listed under.
class HungFiles {
public:
    static HungFiles& global()
    {
        static HungFiles files;
        return files;
    }

    bool contains(FileIdentity const& file) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_files.begin(), m_files.end(), file) != m_files.end();
    }

    void add(FileIdentity const& file)
    {
        std::lock_guard lock(m_mutex);
        if (std::find(m_files.begin(), m_files.end(), file) == m_files.end())
            m_files.push_back(file);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<FileIdentity> m_files;
};

std::string status_text(std::optional<int> code)
{
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// The first output line, trimmed; none when nothing was written at all.
std::optional<std::string> version_line(std::string_view out)
{
    if (out.empty())
        return std::nullopt;
    auto const text = json::to_valid_utf8(out);
    auto const end = text.find('\n');
    std::string_view line = std::string_view(text).substr(0, end);
    if (end != std::string::npos && line.ends_with('\r'))
        line.remove_suffix(1);
    return std::string(records::trim_white_space(line));
}

enum class Attempt {
    hit,
    given_up,  // exited with 0 but said nothing usable: no fallback
    failed,    // did not start or did not succeed: the fallback may follow
    timed_out, // the same file would hang again, through the shell or under another name
};

Attempt try_run(std::string const& candidate, std::string const& program, std::vector<std::string> args,
    std::chrono::milliseconds limit, std::optional<ProbeHit>& hit)
{
    std::string_view const kind = "direct exec";
    auto const outcome = run_version(program, std::move(args), limit);
    if (outcome.spawn_error) {
        log::warn(target, "[FFMPEG:PROBE] candidate={} {} spawn error: {}", candidate, kind, *outcome.spawn_error);
        return Attempt::failed;
    }
    if (outcome.timed_out) {
        log::warn(target, "[FFMPEG:PROBE] candidate={} {} failed status={} stderr={}", candidate, kind,
            status_text(outcome.code), decode_console_output(outcome.err));
        return Attempt::timed_out;
    }
    if (outcome.code != 0) {
        log::warn(target, "[FFMPEG:PROBE] candidate={} {} failed status={} stderr={}", candidate, kind,
            status_text(outcome.code), decode_console_output(outcome.err));
        return Attempt::failed;
    }
    auto line = version_line(outcome.out);
    if (!line)
        return Attempt::given_up;
    if (line->empty()) {
        log::warn(target, "[FFMPEG:PROBE] candidate={} empty version output", candidate);
        return Attempt::given_up;
    }
    hit = ProbeHit { .version_line = std::move(*line), .path = candidate };
    return Attempt::hit;
}

}

Result<std::string> version_answer(std::string const& program, std::string_view shown, std::chrono::milliseconds limit)
{
    auto const outcome = run_version(program, { "-version" }, limit);
    if (outcome.spawn_error)
        return make_error(Code::invalid_argument, fmt::format("{} does not start here: {}", shown, *outcome.spawn_error));
    if (outcome.timed_out)
        return make_error(Code::invalid_argument,
            fmt::format("{} did not answer -version within {} s", shown, std::chrono::duration<double>(limit).count()));
    if (outcome.code != 0) {
        auto const said = decode_console_output(outcome.err);
        return make_error(Code::invalid_argument,
            fmt::format("{} did not answer -version ({}){}{}", shown, outcome.status, said.empty() ? "" : ": ", said));
    }
    auto line = version_line(outcome.out);
    if (!line || line->empty())
        return make_error(Code::invalid_argument, fmt::format("{} answered -version without a version line", shown));
    return std::move(*line);
}

bool names_existing_file(std::string_view path)
{
    struct stat info {};
    return ::stat(std::string(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void push_probe_candidate(std::vector<std::string>& list, std::string_view text)
{
    auto const trimmed = records::trim_white_space(text);
    if (trimmed.empty())
        return;
    for (auto const& entry : list)
        if (entry == trimmed)
            return;
    list.emplace_back(trimmed);
}

void push_probe_candidate(std::vector<std::string>& list, std::string&& text)
{
    auto const trimmed = records::trim_white_space(text);
    if (trimmed.size() != text.size()) {
        push_probe_candidate(list, trimmed);
        return;
    }
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(std::move(text));
}

std::string decode_console_output(std::string_view raw)
{
    auto const text = platform::decode_console_bytes(raw);
    for (auto const line : platform::split_lines(text, platform::BlankLines::keep)) {
        auto const trimmed = records::trim_white_space(line);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return {};
}

std::string parse_ffmpeg_version_token(std::string_view line)
{
    auto const trimmed = records::trim_white_space(line);
    // A White_Space character starts at i when trimming the rest from i moves its start.
    auto const space_at = [](std::string_view rest) { return records::trim_white_space(rest).data() != rest.data(); };
    std::string_view rest = trimmed;
    bool after_version = false;
    while (!rest.empty()) {
        std::size_t end = 1;
        while (end < rest.size() && !space_at(rest.substr(end)))
            ++end;
        auto const token = rest.substr(0, end);
        if (after_version)
            return std::string(token);
        after_version = token == "version";
        rest = records::trim_white_space(rest.substr(end));
    }
    return std::string(trimmed);
}

ProbeEnvironment ProbeEnvironment::current()
{
    return { .path = environment_text("PATH"), .local_app_data = environment_text("LOCALAPPDATA") };
}

std::vector<std::string> probe_candidates(std::optional<std::string_view> preferred, ProbeEnvironment const& environment)
{
    std::vector<std::string> list;
    if (preferred)
        push_probe_candidate(list, *preferred);
    push_path_candidates(list, environment.path);
    push_package_candidates(list, environment.local_app_data);
    push_probe_candidate(list, program_name);
    return list;
}

std::string probe_start_line(std::string_view preferred, std::optional<std::string> const& path,
    std::vector<std::string> const& candidates)
{
    std::size_t const path_len = path && json::is_valid_utf8(*path) ? path->size() : 0;
    std::string shown;
    for (std::size_t i = 0; i < candidates.size() && i < candidates_shown; ++i) {
        if (i > 0)
            shown += ", ";
        shown += candidates[i];
    }
    if (candidates.size() > candidates_shown)
        shown += fmt::format(" ... (total={})", candidates.size());
    return fmt::format("[FFMPEG:PROBE] start active_path={}, path_len={}, candidates={}", preferred, path_len, shown);
}

std::optional<ProbeHit> probe_system_ffmpeg(std::optional<std::string> preferred, ProbeOptions const& options)
{
    auto const environment = ProbeEnvironment::current();
    std::vector<std::string> candidates;
    if (preferred && options.search == ProbeOptions::Search::preferred_only)
        push_probe_candidate(candidates, *preferred);
    if (candidates.empty())
        candidates = probe_candidates(preferred, environment);
    log::info(target, "{}", probe_start_line(preferred.value_or(""), environment.path, candidates));
    auto& hung = HungFiles::global();
    for (auto const& candidate : candidates) {
        auto const file = started_file(candidate);
        auto const identity = file ? identity_of(*file) : std::nullopt;
        if (identity && hung.contains(*identity)) {
            log::warn(target, "[FFMPEG:PROBE] candidate={} skipped: {} timed out before", candidate, *file);
            continue;
        }
        std::optional<ProbeHit> hit;
        // One run, as a task starts it: a retry through the shell would answer for an executable
        // text without a "#!" line, which the shell runs and no start of a task does.
        auto const attempt = try_run(candidate, candidate, { "-version" }, options.run_limit, hit);
        if (attempt == Attempt::timed_out && identity)
            hung.add(*identity);
        if (attempt == Attempt::hit) {
            log::info(target, "[FFMPEG:PROBE] hit candidate={} resolved={} version={}", candidate, hit->path,
                hit->version_line);
            return hit;
        }
    }
    log::warn(target, "[FFMPEG:PROBE] no usable ffmpeg candidate");
    return std::nullopt;
}

std::string_view current_os_name()
{
    return "linux";
}

bool is_valid_system_row(records::FfmpegVersion const& row)
{
    if (!row.installed || row.row_key != records::system_ffmpeg_row_key || !row.local_path)
        return false;
    auto const path = records::trim_white_space(*row.local_path);
    return !path.empty() && names_existing_file(path);
}

bool system_row_needs_refresh(std::int64_t updated_at, std::int64_t now)
{
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, updated_at, &age))
        age = updated_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return age >= system_row_refresh_ms;
}

Result<std::optional<records::FfmpegVersion>> resolve_system_ffmpeg_item(storage::Pool& pool,
    SystemProbe const& probe, Clock const& clock)
{
    log::info(target, "[FFMPEG:SYSTEM] resolve start");
    auto const stored = TRY(storage::get_ffmpeg_version(pool, records::system_ffmpeg_row_key));
    bool usable = false;
    if (!stored) {
        log::info(target, "[FFMPEG:SYSTEM] no cache");
    } else {
        usable = is_valid_system_row(*stored);
        bool const refresh = system_row_needs_refresh(stored->updated_at, clock());
        log::info(target, "[FFMPEG:SYSTEM] cache found, valid={}, refresh_needed={}, local_path={}", usable, refresh,
            stored->local_path.value_or(""));
        if (usable && !refresh) {
            log::info(target, "[FFMPEG:SYSTEM] use cache directly");
            return stored;
        }
    }

    auto const hit = probe();
    if (!hit) {
        log::warn(target, "[FFMPEG:SYSTEM] probe failed");
        if (!stored) {
            log::warn(target, "[FFMPEG:SYSTEM] probe failed and cache is empty");
            return std::nullopt;
        }
        if (usable) {
            log::warn(target, "[FFMPEG:SYSTEM] fallback to previous valid cache");
            return stored;
        }
        log::warn(target, "[FFMPEG:SYSTEM] clear invalid system ffmpeg cache");
        (void)storage::delete_ffmpeg_version_row(pool, records::system_ffmpeg_row_key);
        return std::nullopt;
    }

    log::info(target, "[FFMPEG:SYSTEM] probe success: {} @ {}", hit->version_line, hit->path);
    records::FfmpegVersion row {
        .row_key = std::string(records::system_ffmpeg_row_key),
        .source = std::string(system_ffmpeg_source),
        .os = std::string(current_os_name()),
        .version = parse_ffmpeg_version_token(hit->version_line),
        .arch = std::string(system_ffmpeg_arch),
        .local_path = hit->path,
        .updated_at = clock(),
        .download_state = "downloaded",
        .installed = true,
        .is_active = stored && stored->is_active,
    };
    TRY_VOID(storage::upsert_system_ffmpeg_row(pool,
        { .row_key = row.row_key, .os = row.os, .version = row.version, .arch = *row.arch, .local_path = *row.local_path,
            .updated_at = clock() }));
    return row;
}

asio::awaitable<Result<std::optional<records::FfmpegVersion>>> resolve_system_ffmpeg_item()
{
    auto probe = [] { return probe_system_ffmpeg(std::nullopt); };
    return storage::on_blocking_pool("resolve_system_ffmpeg_item", resolve_system_ffmpeg_item, probe, Clock(now_ms));
}

}

#pragma once
// The FFmpeg already on the machine: the probe that finds one, and the reserved
// `__system_ffmpeg__` row that remembers what the probe found.

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/records/ffmpeg_source.hpp"

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::storage {
class Pool;
}

namespace ombrix::services {

inline constexpr std::string_view system_ffmpeg_source = "System";
inline constexpr std::string_view system_ffmpeg_arch = "x86_64";
// From this age on, a stored system row is probed again.
inline constexpr std::int64_t system_row_refresh_ms = 21'600'000;

// The candidate that answered, exactly as listed, and its first output line, trimmed.
struct ProbeHit {
    std::string version_line;
    std::string path;

    bool operator==(ProbeHit const&) const = default;
};

// Appends text trimmed, unless it is then empty or already listed (exact comparison).
void push_probe_candidate(std::vector<std::string>& list, std::string_view text);
void push_probe_candidate(std::vector<std::string>& list, std::string&& text);

// The first line of a console stream that is not blank, trimmed; empty when none is.
std::string decode_console_output(std::string_view raw);

// The word after "version" in a version line, else the whole line trimmed.
std::string parse_ffmpeg_version_token(std::string_view line);

struct ProbeEnvironment {
    std::optional<std::string> path;           // PATH
    std::optional<std::string> local_app_data; // LOCALAPPDATA

    static ProbeEnvironment current();
};

// In trying order: the preferred path; each `ffmpeg` on PATH followed by its real path
// when that differs; what LOCALAPPDATA's package folders hold; the bare name.
std::vector<std::string> probe_candidates(std::optional<std::string_view> preferred, ProbeEnvironment const& environment);

// The start log line: the preferred path untrimmed, PATH's length, the first 8 candidates.
std::string probe_start_line(std::string_view preferred, std::optional<std::string> const& path,
    std::vector<std::string> const& candidates);

struct ProbeOptions {
    // A run that takes longer is killed and counts as a failed one; the file it ran (by
    // device, inode and modification time) is not started again while this program runs:
    // not in this probe or a later one, not through the shell, not under another name.
    std::chrono::milliseconds run_limit { std::chrono::seconds(10) };
    // Only the preferred path, when one is given: the active build is what a run starts, so
    // another FFmpeg answering in its place would describe a file no run takes.
    enum class Search { preferred_then_machine, preferred_only } search { Search::preferred_then_machine };
};

// Blocking: runs each candidate with -version until one answers. Never fails; every
// failure on the way is a log line.
std::optional<ProbeHit> probe_system_ffmpeg(std::optional<std::string> preferred, ProbeOptions const& options = {});

// The version line program answers -version with, started as the probe and a task start it
// (in the sandbox, whose exec reports its errno): exit 0 and a first line that is not blank.
// Otherwise the machine's own words, shown naming the program: the refused start, or the
// status and the first line of its standard error (the loader's "error while loading shared
// libraries").
Result<std::string> version_answer(std::string const& program, std::string_view shown,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Something is at the path (links followed) and it is not a folder.
bool names_existing_file(std::string_view path);

// The OS name this build writes into the system row.
std::string_view current_os_name();

// Installed, under the reserved key, with a local path that names an existing file
// (links followed, a folder does not count) once trimmed.
bool is_valid_system_row(records::FfmpegVersion const& row);

// Fresh while now - updated_at (saturating) is below the refresh age.
bool system_row_needs_refresh(std::int64_t updated_at, std::int64_t now);

using SystemProbe = std::function<std::optional<ProbeHit>()>;

// The system row as it should now be listed: the stored one while usable and fresh,
// else what a new probe found (written back), else nothing. Blocking.
Result<std::optional<records::FfmpegVersion>> resolve_system_ffmpeg_item(storage::Pool& pool,
    SystemProbe const& probe, Clock const& clock);

// The same on the shared pool with the real probe, run on the blocking pool.
asio::awaitable<Result<std::optional<records::FfmpegVersion>>> resolve_system_ffmpeg_item();

}

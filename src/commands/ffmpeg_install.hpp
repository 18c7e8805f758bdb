#pragma once
// The installed builds, the current FFmpeg, and the commands that make a build active,
// reset it or set its download state.

#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/services/system_ffmpeg.hpp"
#include "src/storage/pool.hpp"

#include <asio.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::commands {

// Which FFmpeg runs the media tasks, as the page shows it.
struct CurrentFfmpegVersion {
    std::string version {};
    std::string display_version {};
    std::optional<std::string> executable_path {};

    static constexpr std::string_view record_name = "CurrentFfmpegVersion";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("version", &CurrentFfmpegVersion::version),
            json::field("displayVersion", &CurrentFfmpegVersion::display_version),
            json::field("executablePath", &CurrentFfmpegVersion::executable_path),
        };
    }

    bool operator==(CurrentFfmpegVersion const&) const = default;
};

inline std::string to_json_text(CurrentFfmpegVersion const& current) { return json::to_json(current); }

// The installed rows with the system row brought up to date: it keeps a stored installed
// row's place, is appended when it was not listed, and leaves when there is none now.
Result<std::vector<records::FfmpegVersion>> installed_ffmpeg_items(storage::Pool& pool,
    services::SystemProbe const& probe, Clock const& clock);
asio::awaitable<Result<std::vector<records::FfmpegVersion>>> installed_ffmpeg_items();

// The first active item of the list, and the path to probe first for it.
std::optional<records::FfmpegVersion> active_build(std::vector<records::FfmpegVersion> const& items);
std::optional<std::string> preferred_probe_path(std::optional<records::FfmpegVersion> const& active);
// The version names the active build, the one a run starts (the page starts the active
// build's file); the line and the file are what answered the probe, else the build's own.
CurrentFfmpegVersion current_ffmpeg_version(std::optional<records::FfmpegVersion> const& active,
    std::optional<services::ProbeHit> const& hit);

asio::awaitable<Result<std::vector<records::FfmpegVersion>>> list_installed_ffmpeg_versions();
asio::awaitable<Result<CurrentFfmpegVersion>> get_current_ffmpeg_version();

asio::awaitable<Result<std::monostate>> activate_ffmpeg_version(std::string row_key);
asio::awaitable<Result<std::monostate>> delete_ffmpeg_version(std::string row_key);
asio::awaitable<Result<std::monostate>> update_ffmpeg_download_state(std::string row_key, std::string state);

}

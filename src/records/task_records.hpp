#pragma once
// Records of media tasks: the request (also stored as `task_data`), the two event
// payloads of a run, and the rows of the history and produced-files listings.

#include "framework/json/reader.hpp"
#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"
#include "src/records/record_json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::records {

struct MediaTaskRequest {
    std::string task_id {};
    std::string task_type {};
    std::string command {};
    std::vector<std::string> args {};
    std::optional<std::string> input_path {};
    std::optional<std::string> output_path {};

    static constexpr std::string_view record_name = "MediaTaskRequest";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("task_id", &MediaTaskRequest::task_id),
            json::field("task_type", &MediaTaskRequest::task_type),
            json::field("command", &MediaTaskRequest::command),
            // Left out means no arguments; null is still refused.
            json::field("args", &MediaTaskRequest::args, json::Presence::defaulted),
            json::field("input_path", &MediaTaskRequest::input_path),
            json::field("output_path", &MediaTaskRequest::output_path),
        };
    }

    // From a stored `task_data` text: members in text order, a repeated key of the
    // record is a fault.
    template<typename Text>
        requires std::is_convertible_v<Text const&, std::string_view>
    static Result<MediaTaskRequest> deserialize(Text const& text)
    {
        return json::read_text<MediaTaskRequest>(std::string_view(text));
    }
    // From a value the bridge has parsed.
    static Result<MediaTaskRequest> deserialize(nlohmann::json const& value) { return json::read<MediaTaskRequest>(value); }
    std::string serialize() const { return json::to_json(*this); }

    bool operator==(MediaTaskRequest const&) const = default;
};

// The payload of `media_task_event`.
struct MediaTaskEvent {
    std::string task_id {};
    std::string task_type {};
    std::string file_type {};
    std::string event_type {};
    std::optional<std::uint32_t> progress {};
    std::optional<std::string> output_path {};
    std::optional<std::uint64_t> output_size {};
    std::optional<std::string> error_message {};

    static constexpr std::string_view record_name = "MediaTaskEvent";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("task_id", &MediaTaskEvent::task_id),
            json::field("task_type", &MediaTaskEvent::task_type),
            json::field("file_type", &MediaTaskEvent::file_type),
            json::field("event_type", &MediaTaskEvent::event_type),
            json::field("progress", &MediaTaskEvent::progress),
            json::field("output_path", &MediaTaskEvent::output_path),
            json::field("output_size", &MediaTaskEvent::output_size),
            json::field("error_message", &MediaTaskEvent::error_message),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

// The payload of `media_task_log`.
struct MediaTaskLogEvent {
    std::string task_id {};
    std::string task_type {};
    std::string stream {};
    std::string line {};
    std::int64_t ts { 0 };
    // Drawn over the stream's previous line: FFmpeg redraws its progress after a carriage
    // return, so the page shows the last state in place, not one row per redraw. Written only
    // when set: most lines are not redrawn, and each byte of a line's event costs a million
    // times over in a long log.
    bool redraw { false };

    static constexpr std::string_view record_name = "MediaTaskLogEvent";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("task_id", &MediaTaskLogEvent::task_id),
            json::field("task_type", &MediaTaskLogEvent::task_type),
            json::field("stream", &MediaTaskLogEvent::stream),
            json::field("line", &MediaTaskLogEvent::line),
            json::field("ts", &MediaTaskLogEvent::ts),
            json::field("redraw", &MediaTaskLogEvent::redraw).when_set(),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

// One row of `task_history`; task_data and command_line are stored but never sent.
struct TaskHistoryItem {
    std::string id {};
    std::string task_type {};
    std::string status {};
    std::string input_path {};
    std::optional<std::string> output_path {};
    std::int64_t created_at { 0 };
    std::int64_t finished_at { 0 };
    std::optional<std::string> error_message {};
    std::string task_data {};
    std::optional<std::string> command_line {};

    static constexpr std::string_view record_name = "TaskHistoryItem";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("id", &TaskHistoryItem::id).with_column("id"),
            json::field("task_type", &TaskHistoryItem::task_type).with_column("task_type"),
            json::field("status", &TaskHistoryItem::status).with_column("status"),
            json::field("input_path", &TaskHistoryItem::input_path).with_column("input_path"),
            json::field("output_path", &TaskHistoryItem::output_path).with_column("output_path"),
            json::field("created_at", &TaskHistoryItem::created_at).with_column("created_at"),
            json::field("finished_at", &TaskHistoryItem::finished_at).with_column("finished_at"),
            json::field("error_message", &TaskHistoryItem::error_message).with_column("error_message"),
            json::field("", &TaskHistoryItem::task_data).with_column("task_data"),
            json::field("", &TaskHistoryItem::command_line).with_column("command_line"),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

// One produced file: a history row plus is_favorite, which the listing leaves false.
struct MyFileItem {
    std::string id {};
    std::string task_type {};
    std::string status {};
    std::string input_path {};
    std::optional<std::string> output_path {};
    std::int64_t created_at { 0 };
    std::int64_t finished_at { 0 };
    std::optional<std::string> error_message {};
    bool is_favorite { false };

    static constexpr std::string_view record_name = "MyFileItem";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("id", &MyFileItem::id).with_column("id"),
            json::field("task_type", &MyFileItem::task_type).with_column("task_type"),
            json::field("status", &MyFileItem::status).with_column("status"),
            json::field("input_path", &MyFileItem::input_path).with_column("input_path"),
            json::field("output_path", &MyFileItem::output_path).with_column("output_path"),
            json::field("created_at", &MyFileItem::created_at).with_column("created_at"),
            json::field("finished_at", &MyFileItem::finished_at).with_column("finished_at"),
            json::field("error_message", &MyFileItem::error_message).with_column("error_message"),
            json::field("is_favorite", &MyFileItem::is_favorite),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

}

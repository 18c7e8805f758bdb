/*
 * Carries FFmpeg build and model data between database rows, listing queries and the JSON the page
 * sees. Each struct pairs its members with JSON names in fields(), and the two row records also
 * name the database column there, so one table serves both storage and JSON. FfmpegVersionPage
 * wraps the version rows. The progress records have no serialize() of their own; to_json_text from
 * record_json.hpp takes them like the other records.
 */
#pragma once
// Records of the FFmpeg builds and models: catalogue and model rows, the paged version
// listing, its query, the refresh outcome and the download progress payloads.

#include "framework/json/reader.hpp"
#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"
#include "src/records/record_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::records {

// Both row tables hand this to with_column for download_state. The members themselves start as
// empty text, so a row built in code does not hold this state until someone sets it.
inline constexpr std::string_view not_downloaded = "not_downloaded";

// One row of `ffmpeg_versions`.
struct FfmpegVersion {
    // Catalogue rows use the text from ffmpeg_source_row_key, and the machine's own FFmpeg uses
    // system_ffmpeg_row_key. FfmpegDownloadProgress carries the same key, which ties a payload to
    // its row.
    std::string row_key {};
    std::string source {};
    std::string os {};
    std::string version {};
    std::optional<std::string> published_at {};
    std::optional<std::string> download_url {};
    // None and empty text are unequal in operator==, although ffmpeg_source_row_key writes both as
    // an empty part.
    std::optional<std::string> arch {};
    std::optional<std::string> local_path {};
    std::int64_t updated_at { 0 };
    std::string download_state {};
    // The record does not tie this flag to download_state, local_path or is_active; code that
    // changes one has to keep the others in step.
    bool installed { false };
    bool is_active { false };

    static constexpr std::string_view record_name = "FfmpegVersion";
    static constexpr auto fields()
    {
        // Each entry joins a JSON name, a member and a column. The names are independent: a
        // renamed column changes only the with_column text, while a changed JSON name also changes
        // what the page receives.
        return std::tuple {
            json::field("rowKey", &FfmpegVersion::row_key).with_column("row_key"),
            json::field("source", &FfmpegVersion::source).with_column("source"),
            json::field("os", &FfmpegVersion::os).with_column("os"),
            json::field("version", &FfmpegVersion::version).with_column("version"),
            json::field("publishedAt", &FfmpegVersion::published_at).with_column("published_at"),
            json::field("downloadUrl", &FfmpegVersion::download_url).with_column("download_url"),
            json::field("arch", &FfmpegVersion::arch).with_column("arch"),
            json::field("localPath", &FfmpegVersion::local_path).with_column("local_path"),
            json::field("updatedAt", &FfmpegVersion::updated_at).with_column("updated_at"),
            json::field("downloadState", &FfmpegVersion::download_state).with_column("download_state", not_downloaded),
            json::field("installed", &FfmpegVersion::installed).with_column("installed"),
            json::field("isActive", &FfmpegVersion::is_active).with_column("is_active"),
        };
    }

    // Static because it writes a whole list, unlike the serialize() of the other records here,
    // which writes the object it is called on.
    static std::string serialize(std::vector<FfmpegVersion> const& list) { return json::to_json(list); }

    // Compares every member, updated_at included, so two rows that differ only in their time stamp
    // are unequal.
    bool operator==(FfmpegVersion const&) const = default;
};

// One row of `ffmpeg_models`.
struct FfmpegModel {
    std::string id {};
    std::string name {};
    std::string slug {};
    std::string model_type {};
    std::string provider {};
    std::optional<std::string> description {};
    std::optional<std::string> version {};
    std::optional<std::string> download_url {};
    std::optional<std::string> homepage_url {};
    std::optional<std::string> file_name {};
    // Signed, while ModelDownloadProgress counts in unsigned 64-bit numbers; comparing the two
    // needs a conversion. None is kept apart from a size of 0.
    std::optional<std::int64_t> file_size {};
    std::optional<std::string> local_path {};
    std::optional<std::string> command_hint {};
    std::int64_t updated_at { 0 };
    std::string download_state {};
    bool installed { false };

    static constexpr std::string_view record_name = "FfmpegModel";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("id", &FfmpegModel::id).with_column("id"),
            json::field("name", &FfmpegModel::name).with_column("name"),
            json::field("slug", &FfmpegModel::slug).with_column("slug"),
            json::field("modelType", &FfmpegModel::model_type).with_column("model_type"),
            json::field("provider", &FfmpegModel::provider).with_column("provider"),
            json::field("description", &FfmpegModel::description).with_column("description"),
            json::field("version", &FfmpegModel::version).with_column("version"),
            json::field("downloadUrl", &FfmpegModel::download_url).with_column("download_url"),
            json::field("homepageUrl", &FfmpegModel::homepage_url).with_column("homepage_url"),
            json::field("fileName", &FfmpegModel::file_name).with_column("file_name"),
            json::field("fileSize", &FfmpegModel::file_size).with_column("file_size"),
            json::field("localPath", &FfmpegModel::local_path).with_column("local_path"),
            json::field("commandHint", &FfmpegModel::command_hint).with_column("command_hint"),
            json::field("updatedAt", &FfmpegModel::updated_at).with_column("updated_at"),
            json::field("downloadState", &FfmpegModel::download_state).with_column("download_state", not_downloaded),
            json::field("installed", &FfmpegModel::installed).with_column("installed"),
        };
    }

    std::string serialize() const { return json::to_json(*this); }

    bool operator==(FfmpegModel const&) const = default;
};

// One page of the version listing: nextOffset is the page's offset plus the items, and
// hasMore says it is below total.
struct FfmpegVersionPage {
    // The members are set by whoever builds the page; the record computes none of them. With
    // offset 40, 20 items and a total of 100, next_offset is 60 and has_more is true. With offset
    // 80 and 20 items, next_offset is 100 and has_more is false.
    std::vector<FfmpegVersion> list {};
    std::uint64_t total { 0 };
    bool has_more { false };
    std::uint64_t next_offset { 0 };

    static constexpr std::string_view record_name = "FfmpegVersionPage";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("list", &FfmpegVersionPage::list),
            json::field("total", &FfmpegVersionPage::total),
            json::field("hasMore", &FfmpegVersionPage::has_more),
            json::field("nextOffset", &FfmpegVersionPage::next_offset),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

// The argument `query` of the version listing; the listing applies the defaults.
struct FfmpegVersionQuery {
    std::optional<std::string> os {};
    // The filter goes through the same name table as the stored rows, normalize_arch, so "AMD64"
    // stands for "x86_64".
    std::optional<std::string> arch {};
    std::optional<std::string> keyword {};
    std::optional<std::uint32_t> limit {};
    // Narrower than FfmpegVersionPage::next_offset, which has 64 bits; a value sent back from
    // there must fit in 32.
    std::optional<std::uint32_t> offset {};

    static constexpr std::string_view record_name = "FfmpegVersionQuery";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("os", &FfmpegVersionQuery::os),
            json::field("arch", &FfmpegVersionQuery::arch),
            json::field("keyword", &FfmpegVersionQuery::keyword),
            json::field("limit", &FfmpegVersionQuery::limit),
            json::field("offset", &FfmpegVersionQuery::offset),
        };
    }

    // Compares the query as given, before defaults: a limit left out differs from the same limit
    // written out.
    bool operator==(FfmpegVersionQuery const&) const = default;
};

// The outcome of a catalogue refresh; source is "backend" or "builtin".
struct FfmpegRefreshResult {
    std::string os {};
    std::string source {};
    // Two separate counts: the record does not require updated to equal fetched.
    std::uint64_t fetched { 0 };
    std::uint64_t updated { 0 };
    std::string message {};

    static constexpr std::string_view record_name = "FfmpegRefreshResult";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("os", &FfmpegRefreshResult::os),
            json::field("source", &FfmpegRefreshResult::source),
            json::field("fetched", &FfmpegRefreshResult::fetched),
            json::field("updated", &FfmpegRefreshResult::updated),
            json::field("message", &FfmpegRefreshResult::message),
        };
    }

    std::string serialize() const { return json::to_json(*this); }
};

// The payload of ffmpeg-download-progress.
struct FfmpegDownloadProgress {
    std::string row_key {};
    std::uint64_t downloaded { 0 };
    // None is distinct from 0, so a reader must check for both before dividing by it.
    std::optional<std::uint64_t> total {};
    // Set by the sender; the record does not derive it from downloaded and total, and it stays 0
    // until filled in.
    double percent { 0 };
    std::string status {};

    static constexpr std::string_view record_name = "FfmpegDownloadProgress";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("rowKey", &FfmpegDownloadProgress::row_key),
            json::field("downloaded", &FfmpegDownloadProgress::downloaded),
            json::field("total", &FfmpegDownloadProgress::total),
            json::field("percent", &FfmpegDownloadProgress::percent),
            json::field("status", &FfmpegDownloadProgress::status),
        };
    }
};

// The payload of ffmpeg-model-download-progress.
struct ModelDownloadProgress {
    // Matches FfmpegModel::id. Apart from this key, which replaces rowKey, the payload has the
    // same members as FfmpegDownloadProgress.
    std::string id {};
    std::uint64_t downloaded { 0 };
    std::optional<std::uint64_t> total {};
    double percent { 0 };
    std::string status {};

    static constexpr std::string_view record_name = "ModelDownloadProgress";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("id", &ModelDownloadProgress::id),
            json::field("downloaded", &ModelDownloadProgress::downloaded),
            json::field("total", &ModelDownloadProgress::total),
            json::field("percent", &ModelDownloadProgress::percent),
            json::field("status", &ModelDownloadProgress::status),
        };
    }
};

}

#pragma once
// The catalogue's statements on `ffmpeg_versions`: writing a catalogue list with the prune
// of the rows it no longer names, and the paged listing.
//
// The catalogue writes only the descriptive columns and updated_at; the local ones
// (local_path, download_state, installed, is_active) belong to downloads and activation.

#include "platform/error.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/records/ffmpeg_source.hpp"
#include "src/storage/pool.hpp"

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::storage {

struct CatalogueWrite {
    std::uint64_t fetched { 0 };
    // Rows affected, summed over the entries' upserts.
    std::uint64_t updated { 0 };
    // Rows the list no longer names, deleted.
    std::uint64_t removed { 0 };
};

// One transaction: an upsert per entry, all with updated_at = now, then the prune of every
// row whose key the list does not name, unless it is the system row, installed, active,
// downloaded or downloading. A database error leaves the table as it was. An empty list
// writes and deletes nothing.
Result<CatalogueWrite> write_ffmpeg_catalogue(Pool& pool, std::vector<records::FfmpegSourceEntry> entries, std::int64_t now);

// Whether the table holds a catalogue row, the system row aside.
Result<bool> has_catalogue_rows(Pool& pool);

struct VersionListing {
    std::optional<std::string> os {};
    std::optional<std::string> arch {};
    std::optional<std::string> keyword {};
    std::uint64_t limit { 20 };
    std::uint64_t offset { 0 };
};

// 0 as 1, above 200 as 200.
std::uint64_t clamp_page_limit(std::uint64_t limit);

// The rows matching the conditions that are given and not blank: os exactly (trimmed),
// arch compared normalised on both sides, keyword as a LIKE pattern over version, source
// and download URL. Newest first, then version as text, descending.
Result<records::FfmpegVersionPage> list_ffmpeg_versions_page(Pool& pool, VersionListing const& listing);

// The same on the shared pool, run on the blocking pool.
asio::awaitable<Result<CatalogueWrite>> write_ffmpeg_catalogue(std::vector<records::FfmpegSourceEntry> entries);
asio::awaitable<Result<bool>> has_catalogue_rows();
asio::awaitable<Result<records::FfmpegVersionPage>> list_ffmpeg_versions_page(VersionListing listing);

}

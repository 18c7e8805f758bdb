#pragma once
// The catalogue's statements on `ffmpeg_versions`: writing a catalogue list, pruning the
// rows it no longer names, and the paged listing.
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
#include <unordered_set>
#include <vector>

namespace ombrix::storage {

struct CatalogueWrite {
    std::uint64_t fetched { 0 };
    // Rows affected, summed over the entries' upserts.
    std::uint64_t updated { 0 };
    std::unordered_set<std::string> written_keys {};
};

// One upsert per entry, each committed by itself, all with updated_at = now. The first
// database error stops the run; the rows written before it stay.
Result<CatalogueWrite> upsert_ffmpeg_sources(Pool& pool, std::vector<records::FfmpegSourceEntry> entries, std::int64_t now);

// Deletes every row whose key is not in keys, unless it is the system row, installed,
// active, downloaded or downloading. An empty set deletes nothing and touches nothing.
Result<std::uint64_t> prune_ffmpeg_versions(Pool& pool, std::unordered_set<std::string> const& keys);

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
asio::awaitable<Result<CatalogueWrite>> upsert_ffmpeg_sources(std::vector<records::FfmpegSourceEntry> entries);
asio::awaitable<Result<std::uint64_t>> prune_ffmpeg_versions(std::unordered_set<std::string> keys);
asio::awaitable<Result<records::FfmpegVersionPage>> list_ffmpeg_versions_page(VersionListing listing);

}

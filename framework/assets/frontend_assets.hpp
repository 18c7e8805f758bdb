#pragma once
// The embedded front end: every file one Brotli stream, decompressed on each request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

struct AssetEntry {
    std::string_view path;
    std::span<std::uint8_t const> stored;
};

// What the embedder generates: the files and the script hashes, in the hashes' order.
struct AssetTable {
    std::span<AssetEntry const> files;
    std::span<std::string_view const> script_hashes;
};

struct ResolvedAsset {
    std::string path;
    std::vector<std::uint8_t> bytes;
};

class FrontendAssets {
public:
    explicit FrontendAssets(AssetTable table);

    // Exact, case-sensitive lookup; a stream that does not decompress counts as missing.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // The request's path, then path + ".html", path + "/index.html", then "index.html".
    std::optional<ResolvedAsset> resolve(std::string_view request_path) const;

    // A page's own hashes (none in this build) followed by every script hash.
    std::vector<std::string> hashes_for(std::string_view page_path) const;

    std::span<AssetEntry const> files() const { return m_table.files; }

private:
    AssetTable m_table;
};

// Decompresses one complete Brotli stream; nullopt when it is corrupt or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream);

// The media type sent with a file, by its extension.
std::string_view mime_type(std::string_view path);

}

/*
 * Serves the embedded front end from a table of brotli-compressed files. A request path is turned
 * into candidate names, the first one that can be read is decompressed into a fresh buffer, and
 * the name that matched is returned with the bytes. The MIME type is looked up separately, from a
 * path's extension.
 */
#include "framework/assets/frontend_assets.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <fmt/format.h>
#include <memory>

namespace ombrix::framework {

FrontendAssets::FrontendAssets(AssetTable table)
    : m_table(table)
{
}

// Decodes a whole stream held in memory, one 4096-byte chunk at a time. The result is all or
// nothing: damaged, cut-off or empty input gives no value, never the part decoded so far.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream)
{
    // The deleter frees the decoder on each way out of the loop.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return std::nullopt;

    std::vector<std::uint8_t> out;
    // Only a first guess at the size; the vector grows when the output is larger.
    out.reserve(stream.size());
    std::array<std::uint8_t, 4096> chunk;
    std::size_t available_in = stream.size();
    std::uint8_t const* next_in = stream.data();
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        auto const status = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder has moved next_out past the last byte it wrote, so this appends just the
        // filled part of the chunk, which may be nothing. It comes before the status checks
        // because the final call can deliver bytes too.
        out.insert(out.end(), chunk.data(), next_out);
        // Bytes left over after the end of the stream count as damage.
        if (status == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        // The chunk was full. The next round offers it again, while available_in and next_in keep
        // their place in the input.
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        // An error, or input that ends before the stream does.
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> FrontendAssets::get(std::string_view path) const
{
    // Compares the whole path exactly, case and leading slash included, in a linear search.
    auto const entry = std::ranges::find(m_table.files, path, &AssetEntry::path);
    if (entry == m_table.files.end())
        return std::nullopt;
    return brotli_decompress(entry->stored);
}

std::optional<ResolvedAsset> FrontendAssets::resolve(std::string_view request_path) const
{
    std::string const base = request_path.starts_with('/') ? std::string(request_path) : fmt::format("/{}", request_path);
    // Appended as they stand: "/nested/" tries "/nested//index.html" and so ends at the page.
    std::array<std::string, 4> const candidates { base, base + ".html", base + "/index.html", "/index.html" };
    for (auto const& candidate : candidates) {
        if (auto bytes = get(candidate))
            return ResolvedAsset { candidate, std::move(*bytes) };
    }
    return std::nullopt;
}

// The path is ignored; each page gets a copy of the table's full list.
std::vector<std::string> FrontendAssets::hashes_for(std::string_view) const
{
    return { m_table.script_hashes.begin(), m_table.script_hashes.end() };
}

std::string_view mime_type(std::string_view path)
{
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Row, 17> table { {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" },
        { ".webp", "image/webp" },
        { ".gif", "image/gif" },
        { ".woff", "font/woff" },
        { ".woff2", "font/woff2" },
        { ".ttf", "font/ttf" },
        { ".txt", "text/plain" },
        { ".wasm", "application/wasm" },
    } };
    auto const dot = path.rfind('.');
    auto const slash = path.rfind('/');
    // A dot before the last slash belongs to a folder, so "/v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto const extension = path.substr(dot);
    for (auto const& row : table) {
        // Only the path's side is lowered, so "LOGO.PNG" matches ".png" and new rows must be
        // written in lower case.
        if (std::ranges::equal(row.extension, extension, [](char a, char b) { return a == platform::ascii_lower(b); }))
            return row.type;
    }
    return "application/octet-stream";
}

}

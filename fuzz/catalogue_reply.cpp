// The catalogue endpoint's reply: its list, then each row as a build of the catalogue.

#include "fuzz/harness.hpp"
#include "src/services/ffmpeg_sources.hpp"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    auto const document = nlohmann::json::parse(fuzz::text_of(data, size), nullptr, false);
    if (document.is_discarded())
        return 0;
    for (auto const& row : services::extract_source_list(document)) {
        if (auto const entry = services::parse_ffmpeg_source_entry(row, "linux"))
            (void)records::ffmpeg_source_row_key(*entry);
    }
    return 0;
}

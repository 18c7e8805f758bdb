// The strict record reader over every record the channel and storage read: the first byte
// picks the record, the rest is its text. What reads must write and read back the same.

#include "framework/json/reader.hpp"
#include "framework/json/writer.hpp"
#include "fuzz/harness.hpp"
#include "src/records/auth_records.hpp"
#include "src/records/favorite_records.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/records/shell_records.hpp"
#include "src/records/task_records.hpp"

#include <tuple>

namespace {

using namespace ombrix;

using Records = std::tuple<records::AuthExchangeCodeInput, records::AuthTokenResponse, records::UpdaterGuardStatus,
    records::FavoriteCommandItem, records::FavoriteCommandInput, records::FavoriteCommandSyncAck,
    records::FavoriteSyncAckInput, records::FavoriteSyncApplyRemoteInput, records::FavoriteSyncQuery,
    records::FavoriteSyncCursorInput, records::FfmpegVersion, records::FfmpegModel, records::FfmpegVersionPage,
    records::FfmpegVersionQuery, records::FfmpegRefreshResult, records::SingleInstancePayload,
    records::ClientLogInput, records::MediaTaskRequest, records::MediaTaskEvent, records::MediaTaskLogEvent,
    records::TaskHistoryItem, records::MyFileItem>;

// Compares the written texts, not the records, so T needs no equality operator. The input itself
// is not compared: it may be spelled differently from what the writer produces.
template<typename T>
void round_trip(std::string_view text)
{
    auto const read = json::read_text<T>(text);
    if (!read)
        return;
    auto const written = json::to_json(*read);
    auto const again = json::read_text<T>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_json(*again) == written);
}

// Turns a run-time number into a type: the fold makes one test per index, and only the index equal
// to which calls round_trip. With which = 2 that is UpdaterGuardStatus.
template<std::size_t... I>
void read_as(std::size_t which, std::string_view text, std::index_sequence<I...>)
{
    ((which == I ? round_trip<std::tuple_element_t<I, Records>>(text) : void()), ...);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The first byte is read below, so there must be one.
    if (size == 0)
        return 0;
    constexpr auto count = std::tuple_size_v<Records>;
    // The remainder keeps the index in range: with 22 records, byte 25 picks index 3,
    // FavoriteCommandItem. Reordering Records changes what a saved input tests.
    read_as(data[0] % count, fuzz::text_of(data + 1, size - 1), std::make_index_sequence<count> {});
    return 0;
}

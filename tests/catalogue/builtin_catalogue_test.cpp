// The built-in catalogue: its entries, their order and the per-OS provider lists.

#include "src/services/ffmpeg_sources.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string brief(records::FfmpegSourceEntry const& entry)
{
    return fmt::format("{} {} {} {}", entry.source, entry.os, entry.version, entry.arch.value_or("-"));
}

TEST(BuiltinCatalogue, HoldsTheTwentyThreeEntriesNewestFirstWithTiesInCollectionOrder)
{
    auto const entries = build_ffmpeg_sources();
    std::vector<std::string> briefs;
    for (auto const& entry : entries)
        briefs.push_back(brief(entry));
    EXPECT_THAT(briefs,
        ElementsAre("veltro windows 8.0.1 x86_64", "veltro macos 8.0.0 x64", "veltro windows 7.1.1 x86_64", "brisco macos 8.0 x64",
            "brisco macos 7.1.1 x64", "brisco macos 6.1.1 x64", "fenmark windows 8.0.1 x86_64", "fenmark windows 8.0.1 arm64",
            "fenmark linux 8.0.1 x86_64", "fenmark linux 8.0.1 arm64", "quillon windows latest x86_64", "quillon windows 7.1.1 x86_64",
            "ardley linux 7.0.2 amd64", "ardley linux 7.0.2 arm64", "ardley linux 7.0.2 i686", "ardley linux 7.0.2 armhf",
            "ardley linux 7.0.2 armel", "tarnwell macos 6.1.1 arm64", "tarnwell macos 6.1.1 x64", "veltro macos 6.1.1 arm64",
            "tarnwell macos 5.0.1 arm64", "tarnwell macos 5.0.1 x64", "veltro macos 5.0.1 arm64"));

    for (auto const& entry : entries) {
        SCOPED_TRACE(brief(entry));
        ASSERT_TRUE(entry.published_at && entry.download_url);
        EXPECT_EQ(entry.published_at->size(), 10u);
        // Placeholders on the reserved domain only, https, ending in the build's file kind.
        EXPECT_THAT(*entry.download_url, ::testing::MatchesRegex(R"(https://[a-z.]+\.example/.*\.(7z|gz|zip|tar\.xz))"));
    }
    EXPECT_EQ(*entries[0].download_url, "https://static.ombrix.example/static/ffmpeg/ffmpeg-release-full.7z");
    EXPECT_EQ(*entries[8].download_url,
        "https://code.fenmark.example/fenmark-builds/FFmpeg-Builds/releases/download/autobuild-2026-03-07-17-35/"
        "ffmpeg-n8.0.1-76-gfa4ee7ab3c-linux64-lgpl-8.0.tar.xz");
    EXPECT_EQ(*entries[17].download_url,
        "https://code.tarnwell.example/tarnwell-static/ffmpeg-static/releases/download/b6.1.1/ffmpeg-darwin-arm64.gz");
}

TEST(BuiltinCatalogue, ProvidersPerOsAndTheirEntries)
{
    using P = FfmpegSourceProvider;
    EXPECT_THAT(builtin_providers_for_os(FfmpegSourceOs::windows), ElementsAre(P::veltro, P::quillon, P::fenmark));
    EXPECT_THAT(builtin_providers_for_os(FfmpegSourceOs::linux), ElementsAre(P::veltro, P::ardley, P::fenmark));
    EXPECT_THAT(builtin_providers_for_os(FfmpegSourceOs::macos), ElementsAre(P::veltro, P::brisco, P::fenmark, P::tarnwell));

    EXPECT_THAT(builtin_ffmpeg_sources(P::veltro, FfmpegSourceOs::linux), IsEmpty());
    EXPECT_THAT(builtin_ffmpeg_sources(P::quillon, FfmpegSourceOs::macos), IsEmpty());
    std::vector<std::string> ardley;
    for (auto const& entry : builtin_ffmpeg_sources(P::ardley, FfmpegSourceOs::linux))
        ardley.push_back(brief(entry));
    // The table's arch texts, not normalised.
    EXPECT_THAT(ardley, ElementsAre("ardley linux 7.0.2 amd64", "ardley linux 7.0.2 arm64", "ardley linux 7.0.2 i686",
                            "ardley linux 7.0.2 armhf", "ardley linux 7.0.2 armel"));
}

TEST(BuiltinCatalogue, OrderByDateThenVersionThenSource)
{
    auto entry = [](std::optional<std::string> date, std::string version, std::string source) {
        return records::FfmpegSourceEntry { .source = std::move(source), .os = "linux", .version = std::move(version),
            .published_at = std::move(date) };
    };
    struct Case {
        int line;
        records::FfmpegSourceEntry a;
        records::FfmpegSourceEntry b;
        std::weak_ordering expected;
    };
    Case const cases[] = {
        { __LINE__, entry("2020-01-01", "1", "a"), entry(std::nullopt, "9", "a"), std::weak_ordering::less },
        { __LINE__, entry("2021-01-01", "1", "z"), entry("2020-12-31", "9", "a"), std::weak_ordering::less },
        { __LINE__, entry("2021-01-01", "8.0.1", "a"), entry("2021-01-01", "8.0", "a"), std::weak_ordering::less },
        { __LINE__, entry("2021-01-01", "latest", "a"), entry("2021-01-01", "9.9", "a"), std::weak_ordering::less },
        // Text, not numbers: "10.0" is the smaller.
        { __LINE__, entry("2021-01-01", "10.0", "a"), entry("2021-01-01", "9.0", "a"), std::weak_ordering::greater },
        { __LINE__, entry(std::nullopt, "1", "alpha"), entry(std::nullopt, "1", "beta"), std::weak_ordering::less },
        { __LINE__, entry("2021-01-01", "1", "a"), entry("2021-01-01", "1", "a"), std::weak_ordering::equivalent },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(ffmpeg_source_order(row.a, row.b), row.expected);
    }
}

}
}

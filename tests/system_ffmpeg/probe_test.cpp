// The probe's candidates from a fixture PATH and package folder, its start line, and
// every outcome of a run with /bin/sh scripts and Debian's real ffmpeg.

#include "src/services/system_ffmpeg.hpp"
#include "tests/system_ffmpeg/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::services {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;

TEST(ProbeCandidates, PreferredThenPathWithRealPathsThenPackagesThenTheBareName)
{
    tests::TempDir temp;
    auto const dir = fs::canonical(temp.path());
    auto const one = tests::write_script(dir / "one" / "ffmpeg", "#!/bin/sh\n");
    auto const real = tests::write_script(dir / "real" / "ffmpeg-7", "#!/bin/sh\n");
    fs::create_directories(dir / "link");
    fs::create_symlink(real, dir / "link" / "ffmpeg");
    tests::write_script(dir / "plain" / "ffmpeg", "not executable\n", fs::perms(0644));
    fs::create_directories(dir / "folder" / "ffmpeg");
    auto const packages = dir / "data" / "Microsoft" / "WinGet" / "Packages";
    auto const packaged = tests::write_script(packages / "Gyan.FFMPEG_x" / "ffmpeg-7.1" / "bin" / "ffmpeg.exe", "");
    tests::write_script(packages / "other" / "ffmpeg.exe", "");
    tests::write_script(packages / "ffmpeg-file", "");
    tests::write_script(packages / "\xFF-ffmpeg" / "ffmpeg.exe", "");

    auto const d = [&](std::string_view name) { return (dir / name).string(); };
    ProbeEnvironment const environment {
        // An empty entry (the working folder) is never searched.
        .path = fmt::format("{0}:{1}/:{2}::{3}:{4}:{0}:{5}/.", d("one"), d("link"), d("plain"), d("folder"),
            d("missing"), d("one")),
        .local_app_data = d("data"),
    };
    EXPECT_THAT(probe_candidates(" " + one.string() + "\t", environment),
        ElementsAre(one.string(), d("link") + "/ffmpeg", real.string(), d("one") + "/./ffmpeg", packaged.string(), "ffmpeg"));

    // No LOCALAPPDATA, no PATH: only the preferred path and the bare name.
    EXPECT_THAT(probe_candidates("  ", {}), ElementsAre("ffmpeg"));
    EXPECT_THAT(probe_candidates("/opt/FFMPEG", { .path = d("one") }), ElementsAre("/opt/FFMPEG", one.string(), "ffmpeg"));
}

TEST(ProbeCandidates, TheStartLineShowsEightAndCountsTheRest)
{
    std::vector<std::string> list;
    for (int i = 1; i <= 8; ++i)
        list.push_back(fmt::format("/c{}", i));
    EXPECT_EQ(probe_start_line("  /c1 ", "/usr/bin:/bin", list),
        "[FFMPEG:PROBE] start active_path=  /c1 , path_len=13, candidates=/c1, /c2, /c3, /c4, /c5, /c6, /c7, /c8");
    list.push_back("ffmpeg");
    EXPECT_EQ(probe_start_line("", std::nullopt, list),
        "[FFMPEG:PROBE] start active_path=, path_len=0, candidates=/c1, /c2, /c3, /c4, /c5, /c6, /c7, /c8 ... (total=9)");
    EXPECT_EQ(probe_start_line("", "/bin:\xFF", { "ffmpeg" }), "[FFMPEG:PROBE] start active_path=, path_len=0, candidates=ffmpeg");
}

}
}

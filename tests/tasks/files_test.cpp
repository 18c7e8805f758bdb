// The files a command reads and writes beyond its words, each as Debian's FFmpeg opens it: the
// members of its lists, the files its options and filters name, what its muxers and encoders
// write beside an output.

#include "framework/runtime/runtime.hpp"
#include "platform/process.hpp"
#include "src/task/check.hpp"
#include "src/task/command.hpp"
#include "src/task/ffmpeg_arguments.hpp"
#include "src/task/files.hpp"
#include "src/task/runner.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/task_storage.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using namespace ombrix;
using namespace ombrix::tests;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

task::Files resolved(Args const& args, fs::path const& folder)
{
    return task::resolve(task::parse(args), {}, folder.string());
}

// The files of one access, relative to the folder where they are inside it.
std::set<std::string> named(task::Files const& files, task::Access access, fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& file : files.files)
        if (file.access == access) {
            auto const path = file.path.lexically_normal();
            auto const relative = path.lexically_relative(folder);
            names.insert(!relative.empty() && !relative.string().starts_with("..") ? relative.string() : path.string());
        }
    return names;
}

std::set<std::string> reads(Args const& args, fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& file : resolved(args, folder).files)
        if (file.access == task::Access::read && file.kind == task::FileKind::regular)
            names.insert(file.path.lexically_normal().lexically_relative(folder).string());
    return names;
}

// Every line ending FFmpeg's list reader cuts at, every run of blanks after the keyword, every
// indent and every quoting of the name: each member is found, as FFmpeg opens each.
TEST(ConcatList, EveryLineEndingBlankRunAndQuotingNamesTheMember)
{
    TempDir dir;
    for (auto const* name : { "a.wav", "b.wav", "my clip.wav", "it's.wav" })
        write_bytes(dir / name, "x");
    std::string const ends[] = { "\n", "\r\n", "\r", std::string(1, '\0'), "\n\n", "\r\r" };
    std::string const blanks[] = { " ", "  ", "\t", " \t\t " };
    std::string const indents[] = { "", " \t" };
    struct Spelling {
        std::string written, name;
    };
    Spelling const spellings[] = { { "b.wav", "b.wav" }, { "'b.wav'", "b.wav" }, { "'my clip.wav'", "my clip.wav" },
        { "my\\ clip.wav", "my clip.wav" }, { "'it'\\''s.wav'", "it's.wav" }, { "it\\'s.wav", "it's.wav" },
        { "b.wav # a note", "b.wav" } };
    for (auto const& end : ends)
        for (auto const& blank : blanks)
            for (auto const& indent : indents)
                for (auto const& spelling : spellings)
                    for (bool header : { false, true }) {
                        auto const text = (header ? "ffconcat version 1.0" + end : std::string()) + indent + "file"
                            + blank + "a.wav" + end + "# note" + end + indent + "file" + blank + spelling.written
                            + (end == "\r\r" ? "" : end);
                        SCOPED_TRACE(::testing::PrintToString(text));
                        write_bytes(dir / "list.txt", text);
                        // Found as a member of a list by its format, and by its first bytes when
                        // it is itself a member.
                        EXPECT_EQ(reads({ "-f", "concat", "-safe", "0", "-i", "list.txt", "out.wav" }, dir.path()),
                            (std::set<std::string> { "list.txt", "a.wav", spelling.name }));
                        if (header) {
                            write_bytes(dir / "outer.txt", "file list.txt\n");
                            EXPECT_TRUE(
                                reads({ "-f", "concat", "-i", "outer.txt" }, dir.path()).contains(spelling.name));
                        }
                    }
}

TEST(ConcatList, ReadToItsEndAndAsFfmpegJoinsEachName)
{
    TempDir dir;
    for (auto const* name : { "a.wav", "b.wav", "sub/c.wav", "sub/list.txt#x", "d.wav" })
        write_bytes(dir / name, "x");
    struct Row {
        int line;
        std::string list;
        std::string text;
        std::set<std::string> found;
    };
    // A member past any prefix a reader might stop at.
    std::string const padding(20 * 1024 * 1024, '\n');
    Row const rows[] = {
        { __LINE__, "list.txt", padding + "file b.wav\n", { "list.txt", "b.wav" } },
        { __LINE__, "list.txt", "#" + std::string(20 * 1024 * 1024, 'x') + "\nfile b.wav", { "list.txt", "b.wav" } },
        // Directives are lines of their own; a keyword FFmpeg does not know ends the list,
        // and FFmpeg then opens no member at all.
        { __LINE__, "list.txt", "file a.wav\nduration 1\ninpoint 0\noutpoint 1\noption x y\nfile b.wav\n",
            { "list.txt", "a.wav", "b.wav" } },
        { __LINE__, "list.txt", "file a.wav\nFILE b.wav\nfile d.wav\n", { "list.txt", "a.wav" } },
        { __LINE__, "list.txt", "file a.wav\vfile b.wav\n", { "list.txt" } },
        // Names from the list's folder; one with a protocol from the run's; a fragment is the
        // list's own name with it.
        { __LINE__, "sub/list.txt", "file c.wav\nfile ../a.wav\n", { "sub/list.txt", "sub/c.wav", "a.wav" } },
        { __LINE__, "sub/list.txt", "file 'file:b.wav'\n", { "sub/list.txt", "b.wav" } },
        { __LINE__, "sub/list.txt", "file #x\n", { "sub/list.txt", "sub/list.txt#x" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        write_bytes(dir / row.list, row.text);
        EXPECT_EQ(reads({ "-f", "concat", "-safe", "0", "-i", row.list, "out.wav" }, dir.path()), row.found);
    }
    // "concatf:" reads a URL a line, every line, from the run's folder.
    write_bytes(dir / "sub/urls.txt", "a.wav\r b.wav \n\n# not a note\rsub/c.wav");
    write_bytes(dir / "# not a note", "x");
    EXPECT_EQ(reads({ "-i", "concatf:sub/urls.txt", "out.wav" }, dir.path()),
        (std::set<std::string> { "sub/urls.txt", "a.wav", "b.wav", "# not a note", "sub/c.wav" }));
}

// What a DASH input reads is what its manifest names: each template with each representation,
// each segment list entry, each BaseURL.
TEST(Manifest, ADashInputReadsTheSegmentsItsManifestNames)
{
    TempDir dir;
    for (auto const* name : { "init-v1.m4s", "chunk-v1-00001.m4s", "chunk-v1-00002.m4s", "init-a.m4s",
             "chunk-a-00001.m4s", "seg/one.mp4", "seg/init.mp4", "whole.mp4", "other.m4s" })
        write_bytes(dir / name, "x");
    write_bytes(dir / "in.mpd",
        "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">\n<Period>\n<AdaptationSet>\n"
        "<SegmentTemplate initialization=\"init-$RepresentationID$.m4s\" "
        "media=\"chunk-$RepresentationID$-$Number%05d$.m4s\" />\n"
        "<Representation id=\"v1\" bandwidth=\"1\"/>\n<Representation id='a' bandwidth=\"1\"/>\n</AdaptationSet>\n"
        "<AdaptationSet><Representation id=\"x\"><BaseURL>seg/</BaseURL><SegmentList><Initialization "
        "sourceURL=\"init.mp4\"/>"
        "<SegmentURL media=\"one.mp4\"/></SegmentList></Representation></AdaptationSet>\n"
        "<AdaptationSet><Representation "
        "id=\"y\"><BaseURL>whole.mp4</BaseURL></Representation></AdaptationSet>\n</Period>\n</MPD>\n");
    std::set<std::string> const members { "in.mpd", "init-v1.m4s", "chunk-v1-00001.m4s", "chunk-v1-00002.m4s",
        "init-a.m4s", "chunk-a-00001.m4s", "seg/one.mp4", "seg/init.mp4", "whole.mp4" };
    EXPECT_EQ(reads({ "-i", "in.mpd", "-f", "null", "-" }, dir.path()), members);
    write_bytes(dir / "manifest.xml", read_bytes(dir / "in.mpd"));
    EXPECT_TRUE(
        reads({ "-f", "dash", "-i", "manifest.xml", "-f", "null", "-" }, dir.path()).contains("chunk-a-00001.m4s"));
    // A DASH output beside it, by its default names, is refused before it starts.
    std::filesystem::rename(dir / "init-a.m4s", dir / "init-stream0.m4s");
    write_bytes(dir / "in.mpd",
        "<MPD><Period><AdaptationSet><Representation id=\"0\"><SegmentTemplate "
        "initialization=\"init-stream$RepresentationID$.m4s\" "
        "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\"/></Representation></AdaptationSet></Period></MPD>");
    auto const checked
        = task::check(resolved({ "-i", "in.mpd", "-c:v", "libx264", "-f", "dash", "out.mpd" }, dir.path()), {}, {});
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message, ::testing::HasSubstr("init-stream0.m4s"));
}

// Files FFmpeg reads through its options are held as the inputs are: an output over one is
// refused by name.
TEST(OptionFiles, WhatOptionsReadIsHeldAgainstTheOutputs)
{
    TempDir dir;
    for (auto const* name :
        { "font.ttf", "x.ffpreset", "key.pem", "cert.pem", "ca.pem", "id_rsa", "enc.keyinfo", "enc.key", "script.txt" })
        write_bytes(dir / name, "x");
    write_bytes(dir / "enc.keyinfo", "https://example.invalid/enc.key\nenc.key\n0123456789abcdef0123456789abcdef\n");
    write_bytes(dir / "home/.ffmpeg/libx264-slow.ffpreset", "crf=20\n");
    write_bytes(dir / "script.txt", "null");
    struct Row {
        int line;
        Args args;
        std::string held;
    };
    Row const rows[] = {
        { __LINE__, { "-i", "in.mkv", "-attach", "font.ttf", "-metadata:s:t", "mimetype=font/ttf", "-y", "font.ttf" },
            "font.ttf" },
        { __LINE__, { "-i", "in.mkv", "-attach", "file:font.ttf", "out.mkv", "-y", "font.ttf" }, "font.ttf" },
        { __LINE__, { "-i", "in.mkv", "-fpre", "x.ffpreset", "x.ffpreset" }, "x.ffpreset" },
        { __LINE__, { "-key_file", "key.pem", "-cert_file", "cert.pem", "-i", "https://h/x", "-f", "wav", "key.pem" },
            "key.pem" },
        { __LINE__, { "-cert_file", "cert.pem", "-i", "https://h/x", "-f", "wav", "cert.pem" }, "cert.pem" },
        { __LINE__, { "-ca_file", "ca.pem", "-i", "https://h/x", "-f", "wav", "ca.pem" }, "ca.pem" },
        { __LINE__, { "-cafile", "ca.pem", "-i", "https://h/x", "-f", "wav", "ca.pem" }, "ca.pem" },
        { __LINE__, { "-private_key", "id_rsa", "-i", "sftp://h/x", "-f", "wav", "id_rsa" }, "id_rsa" },
        { __LINE__,
            { "-i", "in.mkv", "-hls_key_info_file", "enc.keyinfo", "-f", "hls", "out.m3u8", "-f", "wav",
                "enc.keyinfo" },
            "enc.keyinfo" },
        { __LINE__,
            { "-i", "in.mkv", "-hls_key_info_file", "enc.keyinfo", "-f", "hls", "out.m3u8", "-f", "wav", "enc.key" },
            "enc.key" },
        { __LINE__, { "-f", "lavfi", "-graph_file", "script.txt", "-i", "x", "-f", "wav", "script.txt" },
            "script.txt" },
        { __LINE__, { "-i", "in.mkv", "-c:v", "libx264", "-vpre", "slow", "-y", "home/.ffmpeg/libx264-slow.ffpreset" },
            "libx264-slow.ffpreset" },
    };
    ScopedEnv const home("HOME", (dir / "home").string());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const checked = task::check(resolved(row.args, dir.path()), {}, {});
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.error().message, ::testing::HasSubstr(row.held));
    }
}

// What muxers, encoders and filters write beside an output, as Debian's FFmpeg was seen to
// write them in a folder of its own.
TEST(WrittenBeside, MuxersEncodersAndFiltersWriteTheseNames)
{
    TempDir dir;
    write_bytes(dir / "p.log", "old stats");
    write_bytes(dir / "victim.ts", "x");
    write_bytes(dir / "old.m3u8", "#EXTM3U\n#EXTINF:1.0,\n../elsewhere/victim.ts\n#EXTINF:1.0,\nsegs/kept.ts\n");
    struct Row {
        int line;
        Args args;
        std::vector<std::string> written;
    };
    Row const rows[] = {
        { __LINE__, { "-i", "in.mp4", "-c", "copy", "-f", "dash", "-hls_playlist", "1", "out.mpd" },
            { "out.mpd", "out.mpd.tmp", "chunk-stream%d-%05d.m4s.tmp", "master.m3u8", "master.m3u8.tmp",
                "media_%d.m3u8", "media_%d.m3u8.tmp" } },
        { __LINE__,
            { "-i", "in.mp4", "-f", "dash", "-hls_playlist", "true", "-hls_master_name", "all.m3u8", "out.mpd" },
            { "all.m3u8", "all.m3u8.tmp" } },
        { __LINE__, { "-i", "in.mp4", "-f", "hls", "-hls_flags", "temp_file", "out.m3u8" },
            { "out.m3u8", "out.m3u8.tmp", "out%d.ts", "out%d.ts.tmp" } },
        { __LINE__, { "-i", "in.mp4", "-hls_segment_filename", "s%d.ts", "out.m3u8" },
            { "s%d.ts", "s%d.ts.tmp", "out.m3u8.tmp" } },
        { __LINE__, { "-i", "in.mp4", "-hls_flags", "append_list+delete_segments", "old.m3u8" },
            { "victim.ts", "kept.ts" } },
        { __LINE__, { "-i", "in.mp4", "-c:v", "libx264", "-x264-params", "stats=st.log:pass=1", "-f", "null", "-" },
            { "st.log", "st.log.temp", "st.log.mbtree", "st.log.mbtree.temp" } },
        { __LINE__, { "-i", "in.mp4", "-c:v", "libx264", "-x264opts", "pass=1", "-f", "null", "-" },
            { "x264_2pass.log", "x264_2pass.log.mbtree.temp" } },
        { __LINE__, { "-i", "in.mp4", "-c:v", "libx265", "-x265-params:v", "pass=1:stats=s5.log", "-f", "null", "-" },
            { "s5.log", "s5.log.temp", "s5.log.cutree", "s5.log.cutree.temp" } },
        { __LINE__, { "-i", "a.mp4", "-i", "b.mp4", "-lavfi", "psnr=p.log;[0:v][1:v]ssim=f=s.log", "-f", "null", "-" },
            { "p.log", "s.log" } },
        { __LINE__, { "-i", "a.mp4", "-vf", "metadata=print:file=m.log,deshake=filename=d.log", "-f", "null", "-" },
            { "m.log", "d.log" } },
        { __LINE__, { "-i", "a.mp4", "-vf", "vidstabdetect", "-f", "null", "-" }, { "transforms.trf" } },
        { __LINE__, { "-i", "a.mp4", "-vf", "vidstabdetect=result='my \\: file.trf'", "-f", "null", "-" },
            { "my : file.trf" } },
        { __LINE__,
            { "-i", "a.mp4", "-i", "b.mp4", "-filter_complex", "[0:v][1:v]psnr=stats_file=p.log:stats_version=2", "-f",
                "null", "-" },
            { "p.log" } },
        { __LINE__, { "-i", "a.mp4", "-vf", "vmafmotion=stats_file=vm.log", "-f", "null", "-" }, { "vm.log" } },
        { __LINE__, { "-i", "a.mp4", "-vf", "vmafmotion=v2.log", "-f", "null", "-" }, { "v2.log" } },
        { __LINE__, { "-vstats", "-i", "a.mp4", "-f", "null", "-" }, { "vstats_%H%M%S.log" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const files = resolved(row.args, dir.path());
        auto const written = named(files, task::Access::write, dir.path());
        for (auto const& name : row.written)
            EXPECT_TRUE(written.contains(name) || written.contains("segs/" + name))
                << name << " in " << ::testing::PrintToString(written);
    }
    // The stats of an earlier run are not read: the run that measures again may write them.
    auto const again
        = resolved({ "-i", "a.mp4", "-i", "b.mp4", "-lavfi", "psnr=stats_file=p.log", "-f", "null", "-" }, dir.path());
    EXPECT_FALSE(named(again, task::Access::read, dir.path()).contains("p.log"));
    auto const plan = task::check(again, {}, {});
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_THAT(plan->read_only, ::testing::Not(::testing::Contains(dir / "p.log")));
    // "-vstats" names its log by the clock: an old one of the same second is written over.
    write_bytes(dir / "vstats_120000.log", "old");
    auto const vstats = task::check(resolved({ "-i", "a.mp4", "-vstats", "-f", "null", "-" }, dir.path()), {}, {});
    ASSERT_TRUE(vstats) << vstats.error().message;
    EXPECT_THAT(vstats->kept, ::testing::Not(::testing::Contains(dir / "vstats_120000.log")));
    EXPECT_THAT(vstats->kept, ::testing::Contains(dir / "victim.ts"));
}

// A name through a folder that is not there reaches nothing above it, as the kernel walks it:
// its ".." makes no folder beyond the run's writable ("title=../../x" is a title, not a path).
TEST(WritableFolders, DotDotPastAMissingFolderClimbsNowhere)
{
    TempDir dir;
    auto const deep = dir / "a" / "b" / "c";
    fs::create_directories(deep);
    fs::create_directories(dir / "victim");
    write_bytes(deep / "in.wav", "x");
    // One ".." is the value's own name ("comment=.."), the next undoes it.
    std::string climb = "../../";
    for (auto at = deep; at != at.root_path(); at = at.parent_path())
        climb += "../";
    auto const value = "comment=" + climb + (dir / "victim" / "x").relative_path().string();
    for (auto const& args : { Args { "-i", "in.wav", "-metadata", value, "out.wav" }, Args { "-i", "in.wav", "-y", value + ".wav" } }) {
        SCOPED_TRACE(args.back());
        auto const plan = task::check(resolved(args, deep), {}, {});
        ASSERT_TRUE(plan) << plan.error().message;
        EXPECT_THAT(plan->writable, ::testing::ElementsAre(deep));
    }
}

// A path through the child's own /proc or descriptors is the file the child reaches, not ours.
TEST(ChildView, ProcSelfAndDescriptorsAreTheChilds)
{
    TempDir dir;
    write_bytes(dir / "in.wav", "x");
    auto const write_of = [&](std::string const& word) {
        auto const files = resolved({ "-i", "x.wav", word }, dir.path());
        for (auto const& file : files.files)
            if (file.source == "output")
                return file.path.lexically_normal().string();
        return std::string();
    };
    EXPECT_EQ(write_of("/proc/self/cwd/in.wav"), (dir / "in.wav").string());
    EXPECT_EQ(write_of("/proc/thread-self/cwd/./in.wav"), (dir / "in.wav").string());
    EXPECT_EQ(write_of("/proc/./self/../self/cwd/in.wav"), (dir / "in.wav").string());
    EXPECT_EQ(write_of("/proc/self/root" + (dir / "in.wav").string()), (dir / "in.wav").string());
    EXPECT_EQ(write_of("/dev/stdout"), "/dev/null");
    EXPECT_EQ(write_of("/proc/self/fd/1"), "/dev/null");
    EXPECT_EQ(write_of("/dev/fd/7"), "/dev/null");
    auto const checked = task::check(resolved({ "-i", "in.wav", "/proc/self/cwd/in.wav" }, dir.path()), {}, {});
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message, ::testing::HasSubstr("the same file as the input"));
}

// Braces are FFmpeg's only where an image sequence asks for a glob; a graph's braces are text.
TEST(Patterns, OnlyAnImageGlobExpands)
{
    TempDir dir;
    for (auto const* name : { "seq/img-001.png", "seq/img-002.png", "seq/img-003.png", "xa.png" })
        write_bytes(dir / name, "x");
    EXPECT_EQ(reads({ "-pattern_type", "glob", "-i", "seq/img-00{1,3}.png", "out.mp4" }, dir.path()),
        (std::set<std::string> { "seq/img-001.png", "seq/img-003.png" }));
    EXPECT_EQ(reads({ "-pattern_type", "glob", "-i", "seq/*.png", "out.mp4" }, dir.path()).size(), 3u);
    EXPECT_EQ(reads({ "-i", "seq/*.png", "out.mp4" }, dir.path()), std::set<std::string> {});
    // Groups that would make 2^24 names: read as the text they are.
    std::string graph = "movie=x{a,b}.png";
    for (int i = 0; i < 24; ++i)
        graph += ",drawtext=text={a,b}";
    EXPECT_EQ(reads({ "-f", "lavfi", "-i", graph, "out.mp4" }, dir.path()), std::set<std::string> {});
}

}

namespace {

// Every option of the read table is one Debian's FFmpeg knows, by the name -h full gives it.
TEST(OptionFiles, TheReadTableNamesOptionsFfmpegLists)
{
    if (!std::filesystem::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "Debian's ffmpeg is not installed";
    std::string help;
    if (auto* pipe = ::popen("/usr/bin/ffmpeg -hide_banner -h full 2>/dev/null", "r")) {
        char buffer[1 << 16];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            help.append(buffer, n);
        ::pclose(pipe);
    }
    auto const table = nlohmann::json::parse(read_bytes(OMBRIX_SOURCE_DIR "/web/src/lib/ffmpegReadOptions.json"));
    ASSERT_FALSE(table.empty());
    for (auto const& [option, kind] : table.items()) {
        SCOPED_TRACE(option);
        EXPECT_TRUE(
            help.find("\n" + option + " ") != std::string::npos || help.find("  " + option + " ") != std::string::npos);
        EXPECT_FALSE(task::option_read_files(option, "x.pem").empty());
    }
}

}

namespace {

constexpr char const* ffmpeg = "/usr/bin/ffmpeg";

// The roads above, run through the runner with Debian's FFmpeg, with the sandbox as this
// machine makes it: the file a road would lose stays byte for byte and the task fails; the
// same command onto a plain output finishes.
class RealReading : public FfmpegTaskStorage {
protected:
    void SetUp() override
    {
        FfmpegTaskStorage::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        for (auto const& [name, source] :
            { std::pair { "a.wav", "sine=d=0.3" }, std::pair { "b.wav", "sine=f=880:d=0.3" } }) {
            auto made = platform::run_to_completion({ .program = ffmpeg,
                .args = { "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-y", (m_work / name).string() } });
            ASSERT_TRUE(made && made->status.success());
        }
        write_bytes(m_work / "font.ttf", "not a font, a file to keep");
        write_bytes(m_work / "p.log", "the stats of an earlier run");
    }

    Json run(std::string const& id, std::vector<std::string> args, std::string const& output)
    {
        FfmpegTaskStorage::run(
            { .task_id = id, .task_type = "ffmpeg", .command = ffmpeg, .args = std::move(args), .output_path = (m_work / output).string() });
        return final_event(id);
    }
};

TEST_F(RealReading, WhatFfmpegReadsBeyondItsWordsIsKeptAndAPlainOutputStillFinishes)
{
    write_bytes(m_work / "list.txt", "file a.wav\rfile\tb.wav\r");
    struct Row {
        int line;
        std::vector<std::string> args;
        std::string kept;
    };
    Row const rows[] = {
        { __LINE__,
            { "-nostdin", "-i", "a.wav", "-attach", "font.ttf", "-metadata:s:t", "mimetype=font/ttf", "-c:a", "copy",
                "-y", "font.ttf" },
            "font.ttf" },
        { __LINE__, { "-nostdin", "-f", "concat", "-i", "list.txt", "-c", "copy", "-y", "b.wav" }, "b.wav" },
        { __LINE__, { "-nostdin", "-i", "a.wav", "-y", "/proc/self/cwd/a.wav" }, "a.wav" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const before = read_bytes(m_work / row.kept);
        auto const final = run(fmt::format("held-{}", row.line), row.args, row.args.back());
        EXPECT_EQ(final["event_type"], "error") << final.dump();
        EXPECT_TRUE(read_bytes(m_work / row.kept) == before) << "overwritten";
        // The same command onto a plain output finishes.
        auto args = row.args;
        args.back() = "plain.mkv";
        auto const plain = run(fmt::format("plain-{}", row.line), args, "plain.mkv");
        EXPECT_EQ(plain["event_type"], "complete") << plain.dump();
    }
    // A measurement run again writes its stats over the last run's.
    auto const measured = run("psnr",
        { "-nostdin", "-i", "a.wav", "-i", "b.wav", "-lavfi",
            "[0:a]showspectrum=s=64x64[x];[1:a]showspectrum=s=64x64[y];[x][y]psnr=stats_file=p.log", "-frames:v", "2",
            "-f", "null", "-" },
        "p.log");
    EXPECT_EQ(measured["event_type"], "complete") << measured.dump();
    EXPECT_NE(read_bytes(m_work / "p.log"), "the stats of an earlier run");
}

}

// Installing downloaded builds: the names and folders written, the executable search,
// and hostile archives packed at test time that try to write or point outside.

#include "framework/json/utf8.hpp"
#include "platform/elf.hpp"
#include "platform/fd.hpp"
#include "src/services/archive_extract.hpp"
#include "src/services/download_paths.hpp"
#include "src/services/ffmpeg_install.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/archive_fixtures.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>

namespace ombrix::services {
namespace {

namespace fs = std::filesystem;
using tests::ArchiveEntry;
using tests::ZipEntry;
using tests::ZipMethod;

// Folds both outcomes into one string, so a table needs a single expected column: a build at
// base/bin/ffmpeg reads "bin/ffmpeg", a failure reads "error: " and its message.
// lexically_relative works on the text alone, so links are not resolved, and a path outside base
// would show up as "../..." and fail the comparison.
std::string install_outcome(Result<fs::path> const& result, fs::path const& base)
{
    if (!result)
        return "error: " + result.error().message;
    return result->lexically_relative(base).string();
}

// Every path below root, links shown with their target; sorted.
std::vector<std::string> tree_of(fs::path const& root)
{
    std::vector<std::string> out;
    // A root that does not exist gives an end iterator and so an empty list, which the refused
    // archives below rely on. The code covers only this first open; the ++ in the loop still
    // throws on an error.
    std::error_code error;
    // By default the iterator does not descend into linked folders, so a link that points outside
    // or back up the tree is listed as one line and the walk still ends.
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator(); ++it) {
        auto line = it->path().lexically_relative(root).string();
        // Must be asked before is_directory, which follows links: a link to a folder would
        // otherwise be printed as a plain folder and the test would miss it.
        if (it->is_symlink())
            line += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            line += "/";
        out.push_back(line);
    }
    // Directory order is unspecified, so the expected lists are written in byte order, where a
    // folder's "bin/" comes just before its "bin/ffmpeg".
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own temporary folder with two siblings: ffmpeg(), which holds the downloads
// and receives the installs, and outside(), which an archive must not be able to change.
class Install : public ::testing::Test {
protected:
    fs::path ffmpeg() const { return m_dir / "ffmpeg"; }
    fs::path outside() const { return m_dir / "outside"; }
    // Asks the production code for the folder of a key instead of spelling it out, so the tests
    // follow the naming rule. Installs that pass the same key share this folder, and a later one
    // replaces the earlier one's content.
    fs::path row_folder(std::string_view key = "row") const { return extraction_folder(ffmpeg(), key); }

    // Both folders must exist before a test starts, because the archives are written straight into
    // ffmpeg() and some tests put files into outside() at once.
    void SetUp() override
    {
        fs::create_directories(ffmpeg());
        fs::create_directories(outside());
    }

    fs::path archive(std::string const& name) const { return ffmpeg() / name; }

    tests::TempDir m_dir;
};

TEST(Names, SanitiseEveryCharacterAndBoundFolderNames)
{
    struct Row {
        // Each table row records its own source line, which SCOPED_TRACE prints on a failure, so a
        // failing row can be found although all rows share one loop.
        int line;
        std::string input;
        std::string dir;
        std::string file;
    };
    // Replacement goes by character, not by byte: the two bytes c3 a9 become one underscore, and
    // the four-byte character before "(x)" also becomes one, giving "__x_". The literal is split
    // before "1" because a hex escape would otherwise take that digit in as well.
    Row const rows[] = {
        { __LINE__, "a b/c:d", "a_b_c_d", "a_b_c_d" },
        { __LINE__, "\xc3\xa9" "1", "_1", "_1" },
        { __LINE__, "ffmpeg-7.1_x64.zip", "ffmpeg-7.1_x64.zip", "ffmpeg-7.1_x64.zip" },
        { __LINE__, "\xf0\x9f\x8e\xac(x)", "__x_", "__x_" },
        // A byte that starts no character is one character of its own.
        { __LINE__, "\xff\xfe", "__", "__" },
        { __LINE__, "", "ffmpeg", "ffmpeg_download.bin" },
        { __LINE__, ".", "ffmpeg", "ffmpeg_download.bin" },
        { __LINE__, "..", "ffmpeg", "ffmpeg_download.bin" },
        { __LINE__, "...", "...", "..." },
    };
    // The two functions agree except where nothing usable is left: empty, "." and ".." would name
    // no folder or the wrong one, so each falls back to its own default. "..." is an ordinary name
    // and is kept.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(sanitize_dir_name(row.input), row.dir);
        EXPECT_EQ(sanitize_file_name(row.input), row.file);
    }

    EXPECT_EQ(keyed_dir_name(""), "ffmpeg-e3b0c44298fc1c14");
    // A catalogue key carries a whole URL; two that share a long prefix stay apart.
    std::string const prefix = "builtin|linux|7.1|x86_64|https://example.invalid/" + std::string(200, 'a');
    auto const a = keyed_dir_name(prefix + "/one.tar.xz");
    auto const b = keyed_dir_name(prefix + "/two.tar.xz");
    // 100 characters of the cleaned key, a hyphen and 16 digits make 117. The shared prefix alone
    // is longer than 100 characters, so both keys are cut inside it and only the digits can tell
    // them apart.
    EXPECT_EQ(a.size(), 100u + 1 + 16);
    EXPECT_NE(a, b);
    // Together with the check above, this shows that the difference lies in the suffix and not in
    // the readable part.
    EXPECT_EQ(a.substr(0, 100), b.substr(0, 100));
}

TEST(EntryNames, OnlyNamesThatStayInsideAreWritten)
{
    struct Row {
        int line;
        std::string name;
        // An empty string stands for a skipped entry, so the table cannot tell a refused name from
        // one that has no components left, such as "./".
        std::string written; // "" when skipped
    };
    // Both slashes separate, while "." and empty parts drop out. ".." takes back one earlier part:
    // "a/../b" leaves "b", but "a/../../evil" climbs once more than it went down and is skipped. A
    // leading separator, a drive letter or a NUL byte also rules a name out. The last row passes
    // its length because a plain literal would end at the NUL.
    Row const rows[] = {
        { __LINE__, "bin/ffmpeg", "bin/ffmpeg" },
        { __LINE__, "bin\\ffmpeg.exe", "bin/ffmpeg.exe" },
        { __LINE__, "./a/./b", "a/b" },
        { __LINE__, "a/../b", "b" },
        { __LINE__, "a//b/", "a/b" },
        { __LINE__, "../evil", "" },
        { __LINE__, "a/../../evil", "" },
        { __LINE__, "..\\evil", "" },
        { __LINE__, "/etc/evil", "" },
        { __LINE__, "\\evil", "" },
        { __LINE__, "\\\\server\\share\\evil", "" },
        { __LINE__, "C:/evil", "" },
        { __LINE__, "c:evil", "" },
        { __LINE__, "./", "" },
        { __LINE__, std::string("a\0b", 3), "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const components = entry_components(row.name);
        std::string joined;
        if (components)
            for (auto const& c : *components)
                joined += (joined.empty() ? "" : "/") + c;
        EXPECT_EQ(joined, row.written);
    }
}

TEST_F(Install, ChoosesTheUnpackerByTheLowerCasedName)
{
    // The search accepts only what can run on this machine, so the archives carry the bytes of a
    // real program rather than dummy text.
    auto const& exe = tests::system_ffmpeg_bytes();
    tests::write_bytes(archive("FFMPEG-7.1-FULL.ZIP"), tests::zip_bytes({ { "bin/ffmpeg", exe } }));
    EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("FFMPEG-7.1-FULL.ZIP"), ffmpeg(), "a"), row_folder("a")),
        "bin/ffmpeg");

    // The short ending .txz is read as a tar.xz, again whatever its case.
    tests::write_archive(archive("build.TXZ"), "pax", "xz", { { .name = "d/ffmpeg", .data = exe } });
    EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("build.TXZ"), ffmpeg(), "b"), row_folder("b")), "d/ffmpeg");

    // A gzip file holds one stream and no folder tree, so the result is named plain "ffmpeg"
    // whatever the download was called, and the executable mode has to come from the installer.
    tests::write_gzip(archive("ffmpeg-linux-x64.gz"), exe);
    auto const gz = install_ffmpeg_archive(archive("ffmpeg-linux-x64.gz"), ffmpeg(), "c");
    ASSERT_EQ(install_outcome(gz, row_folder("c")), "ffmpeg");
    // Dereferencing gz relies on the ASSERT above: a failed install would read "error: ..." there
    // and end the test first.
    EXPECT_EQ(tests::read_bytes(*gz), exe);
    EXPECT_EQ(fs::status(*gz).permissions() & fs::perms::all, fs::perms(0755));

    // An earlier extraction of the row is gone, and so is the folder of a failed one.
    tests::write_bytes(archive("build.tgz"), "not read");
    // Key "a" is reused on purpose: its folder still holds the first build, so this failure has
    // something to remove. The .tgz ending is refused by name, whereas .tar.gz is unpacked in a
    // later test.
    EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("build.tgz"), ffmpeg(), "a"), row_folder("a")),
        "error: unsupported archive format: build.tgz");
    EXPECT_FALSE(fs::exists(row_folder("a")));
    // Other rows' folders are never touched.
    EXPECT_TRUE(fs::exists(row_folder("b") / "d" / "ffmpeg"));
}

// A download that is itself the program is not unpacked: it is checked, moved into the row's
// folder under its own name, capitals included, and given a fixed mode.
TEST_F(Install, ABareExecutableMovesIntoTheRowsFolder)
{
    tests::write_bytes(archive("ffmpeg-linux.EXE"), tests::system_ffmpeg_bytes());
    ::chmod(archive("ffmpeg-linux.EXE").c_str(), 06777);
    auto const installed = install_ffmpeg_archive(archive("ffmpeg-linux.EXE"), ffmpeg(), "row");
    ASSERT_EQ(install_outcome(installed, row_folder()), "ffmpeg-linux.EXE");
    // The file is moved and not copied, so the download is gone after a successful install. The
    // table below has to write its file anew for each row for this reason.
    EXPECT_FALSE(fs::exists(archive("ffmpeg-linux.EXE")));
    struct stat info {};
    ASSERT_EQ(::stat(installed->c_str(), &info), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so this proves that 06777 lost
    // its special bits as well as write access for others.
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // Only what runs here (the whole table is the runs-here test's): the refusal names what
    // the bytes are.
    struct Row {
        int line;
        std::string bytes;
        std::string expected;
    };
    // The machine name is taken from the running system, so the expected text holds on each
    // architecture the tests are run on.
    std::string const refused = fmt::format("error: downloaded file ffmpeg.exe is not a program for this machine ({} Linux): ",
        platform::elf_machine_name());
    // Row order matters: the script in the first row is the one that installs, and the later
    // refusals use the same key, so the check after the loop can find that script still in place.
    // The 32-bit row changes byte 4 of the ELF header, the class byte, from 2 to 1 and leaves the
    // rest as it was.
    Row const rows[] = {
        { __LINE__, "#!/bin/sh\necho ffmpeg\n", "ffmpeg.exe" },
        { __LINE__, "<!DOCTYPE html><title>404 Not Found</title>", refused + "no ELF header" },
        { __LINE__, "MZ\x90", refused + "a Windows program" },
        { __LINE__, "\x7f" "EL", refused + "no ELF header" },
        { __LINE__, tests::system_ffmpeg_bytes().substr(0, 4) + "\x01" + tests::system_ffmpeg_bytes().substr(5),
            refused + "a 32-bit ELF file" },
        { __LINE__, "", refused + "no ELF header" },
        { __LINE__, "#!", refused + "a script naming no interpreter" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        tests::write_bytes(archive("ffmpeg.exe"), row.bytes);
        EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("ffmpeg.exe"), ffmpeg(), "bare"), row_folder("bare")),
            row.expected);
    }
    // A refused file leaves the row's earlier build alone.
    EXPECT_EQ(tests::read_bytes(row_folder("bare") / "ffmpeg.exe"), "#!/bin/sh\necho ffmpeg\n");
}

// Pins the order in which candidates are tried and the text shown when none will do. A nearer
// folder goes before a deeper one, the exact spelling before other capitals within a folder, and a
// candidate that cannot run is passed over rather than ending the search.
TEST_F(Install, SearchTakesOnlyAProgramOfThisMachineNamedFfmpeg)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    auto other_machine = exe;
    // Bytes 18 and 19 of an ELF header hold the machine, low byte first: 3e 00 is x86-64 and b7 00
    // is AArch64. Swapping in the other one leaves a header that is valid except for the machine.
    // The explicit length 2 keeps the zero byte.
    other_machine.replace(18, 2, platform::elf_machine_name() == "x86-64" ? std::string("\xb7\x00", 2) : std::string("\x3e\x00", 2));
    std::string const machine = fmt::format("not a program for this machine ({} Linux)", platform::elf_machine_name());
    // This bare text is expected when no file had a fitting name. When one did but was unusable,
    // the expected message goes on with its path and the reason.
    std::string const not_found = "error: ffmpeg executable not found after extraction";
    struct Row {
        int line;
        std::vector<ZipEntry> entries;
        std::string expected;
    };
    // With two unusable spellings in one folder, the message names the exact one, "ffmpeg". A
    // runnable bin/ffmpeg.exe inside an archive is refused for its name, although a bare download
    // called ffmpeg.exe is accepted in the test above.
    Row const rows[] = {
        { __LINE__, { { "sub/ffmpeg", exe }, { "README", "x" } }, "sub/ffmpeg" },
        // A licence text of that name beside the folders is passed over: the whole tree is
        // searched for what runs.
        { __LINE__, { { "FFMPEG", "GNU LESSER GENERAL PUBLIC LICENSE" }, { "bin/ffmpeg", exe } }, "bin/ffmpeg" },
        { __LINE__, { { "ffmpeg", "GNU LESSER GENERAL PUBLIC LICENSE" }, { "a/b/c/ffmpeg", exe } }, "a/b/c/ffmpeg" },
        // A folder of that name is searched, not returned.
        { __LINE__, { { "ffmpeg.exe/", "" }, { "ffmpeg.exe/ffmpeg", exe } }, "ffmpeg.exe/ffmpeg" },
        // Nothing that runs here: the message says what was found instead.
        { __LINE__, { { "FFMPEG", "GNU LESSER GENERAL PUBLIC LICENSE" }, { "bin/README", "x" } },
            not_found + ": FFMPEG is " + machine + ": no ELF header" },
        { __LINE__, { { "bin/ffmpeg.exe", "MZ\x90\x00" + std::string(200, '\0') } }, not_found + ": bin/ffmpeg.exe is " + machine + ": a Windows program" },
        { __LINE__, { { "bin/ffmpeg", other_machine } }, not_found + ": bin/ffmpeg is " + machine + ": an ELF file for " + (platform::elf_machine_name() == "x86-64" ? "AArch64" : "x86-64") },
        // A script runs as a bare download does.
        { __LINE__, { { "ffmpeg", "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n" } }, "ffmpeg" },
        { __LINE__, { { "ffmpeg", "#!/nonexistent/interpreter\n" } }, not_found + ": ffmpeg is " + machine
            + ": a script for the interpreter /nonexistent/interpreter, which this system does not have" },
        { __LINE__, { { "bin/FFmpeg", exe } }, "bin/FFmpeg" },
        // Another spelling at the top still comes before a sub-folder's exact one.
        { __LINE__, { { "FFmpeg", exe }, { "tools/ffmpeg", exe } }, "FFmpeg" },
        { __LINE__, { { "tools/ffmpeg", exe }, { "FFMPEG", exe } }, "FFMPEG" },
        // In one folder the exact spelling is tried first, whatever the listing's order; one
        // that does not run gives way to another spelling beside it.
        { __LINE__, { { "FFmpeg", "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n" }, { "ffmpeg", exe } }, "ffmpeg" },
        { __LINE__, { { "ffmpeg", exe }, { "FFmpeg", "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n" } }, "ffmpeg" },
        { __LINE__, { { "ffmpeg", "GNU LESSER GENERAL PUBLIC LICENSE" }, { "FFmpeg", exe }, { "bin/ffmpeg", exe } }, "FFmpeg" },
        { __LINE__, { { "FFMPEG", "GNU LESSER GENERAL PUBLIC LICENSE" }, { "ffmpeg", "GNU LESSER GENERAL PUBLIC LICENSE" } },
            not_found + ": ffmpeg is " + machine + ": no ELF header" },
        { __LINE__, { { "bin/ffmpeg.exe", exe } }, not_found + ": bin/ffmpeg.exe is not named ffmpeg, as the executable is here" },
        { __LINE__, { { "ffmpeg.exe.bak", exe }, { "xffmpeg", exe } }, not_found },
    };
    // All rows reuse one archive name and one key, so each install also has to clear what the row
    // before it left. The last row must be a failing one, because the check after the loop expects
    // the folder to be gone.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        tests::write_bytes(archive("build.zip"), tests::zip_bytes(row.entries));
        EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("build.zip"), ffmpeg(), "row"), row_folder()), row.expected);
    }
    // The files of a failed search go with the row's folder.
    EXPECT_FALSE(fs::exists(row_folder()));

    // Of two sub-folders, the one listed last is searched first.
    tests::write_bytes(archive("two.zip"), tests::zip_bytes({ { "a/ffmpeg", exe }, { "b/ffmpeg", exe } }));
    auto const found = install_ffmpeg_archive(archive("two.zip"), ffmpeg(), "row");
    // The listing order depends on the file system, so the expected folder is read from disk:
    // after the loop, last holds whichever of "a" and "b" is listed last.
    std::string last;
    for (auto const& entry : fs::directory_iterator(row_folder()))
        last = entry.path().filename().string();
    EXPECT_EQ(install_outcome(found, row_folder()), last + "/ffmpeg");
}

TEST_F(Install, ReaderFailuresNameTheirCause)
{
    // The zip, 7z and xz files open with the right signature and then break off into text, so the
    // failure arises inside the reader. The gzip one is plain text with no signature at all.
    tests::write_bytes(archive("broken.zip"), "PK\x03\x04 not really");
    tests::write_bytes(archive("broken.7z"), "7z\xbc\xaf\x27\x1c broken");
    tests::write_bytes(archive("broken.gz"), tests::read_bytes("/etc/hostname"));
    // The literal is split because the 7 that follows is a hex digit and would be taken into the
    // escape.
    tests::write_bytes(archive("broken.tar.xz"), "\xfd" "7zXZ garbage");

    auto const zip = install_ffmpeg_archive(archive("broken.zip"), ffmpeg(), "row");
    ASSERT_FALSE(zip.has_value());
    // The wording of a broken zip's message is left open; it only has to say something. For 7z
    // just the fixed opening and closing words are pinned, with the reader's own reason between
    // them.
    EXPECT_FALSE(zip.error().message.empty());
    auto const seven = install_ffmpeg_archive(archive("broken.7z"), ffmpeg(), "row");
    ASSERT_FALSE(seven.has_value());
    EXPECT_THAT(seven.error().message, ::testing::StartsWith("7z extraction failed: "));
    EXPECT_THAT(seven.error().message, ::testing::EndsWith(". try a zip/tar.xz source"));
    // The page offers another format on this code, and only on it.
    EXPECT_EQ(seven.error().code, Code::unsupported);
    EXPECT_NE(zip.error().code, Code::unsupported);
    EXPECT_THAT(install_outcome(install_ffmpeg_archive(archive("broken.gz"), ffmpeg(), "row"), row_folder()),
        ::testing::StartsWith("error: gzip: "));
    EXPECT_FALSE(install_ffmpeg_archive(archive("broken.tar.xz"), ffmpeg(), "row").has_value());
    EXPECT_THAT(install_outcome(install_ffmpeg_archive(archive("missing.zip"), ffmpeg(), "row"), row_folder()),
        ::testing::HasSubstr("No such file or directory"));
}

// The downloaded file's path is in a folder the user chose: a FIFO put there before the
// unpacking fails it at once, for every unpacker, where the open waited for a writer.
TEST_F(Install, AFifoInPlaceOfTheArchiveFailsWithoutWaiting)
{
    // One name for each kind of unpacker, since each may open the file in its own way and has to
    // refuse the FIFO itself.
    std::vector<std::string> const names { "swapped.zip", "swapped.tar.xz", "swapped.tar.gz", "swapped.gz", "swapped.7z" };
    for (auto const& name : names)
        ASSERT_EQ(::mkfifo(archive(name).c_str(), 0600), 0);
    // Runs on a second thread because an open that waits would otherwise hang the whole test
    // program with no failure shown. The lambda borrows names, which outlives it because get()
    // below waits for the thread.
    auto installed = std::async(std::launch::async, [&] {
        std::vector<std::string> outcomes;
        for (auto const& name : names)
            outcomes.push_back(install_outcome(install_ffmpeg_archive(archive(name), ffmpeg(), "row"), row_folder()));
        return outcomes;
    });
    // Bounded for a loaded machine; then a writer lets each waiting open go on.
    while (installed.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        // Must not be a fatal assertion: leaving the test here would destroy the future, and one
        // from std::async waits for its thread, which would still be stuck in open.
        ADD_FAILURE() << "the unpacking waits on a FIFO";
        // A non-blocking open for writing succeeds only on a FIFO that has a reader, so it lets go
        // of the one being waited on; closing it at once gives that reader an end of file. For the
        // others both calls simply fail. The outer loop repeats this because the next archive may
        // then wait in its turn.
        for (auto const& name : names)
            ::close(::open(archive(name).c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto const outcomes = installed.get();
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_THAT(outcomes[i], ::testing::HasSubstr(archive(names[i]).string() + ": not a regular file"));
    }
}

TEST_F(Install, AnEncryptedEntryFailsAndLeavesNothing)
{
    // The two sources lie beside ffmpeg() and not in it, and zip runs once for each, since the
    // password given with -P applies to a whole run. The -j option drops folder names.
    auto const plain = m_dir / "plain.txt";
    auto const secret = m_dir / "secret.txt";
    tests::write_bytes(plain, "plain");
    tests::write_bytes(secret, "secret");
    auto const zip = archive("encrypted.zip");
    // The zip tool encrypts with the traditional scheme; the first entry is stored plainly.
    ASSERT_EQ(std::system(fmt::format("cd {} && zip -q -j {} plain.txt && zip -q -j -P pw {} secret.txt",
                              m_dir.path().string(), zip.string(), zip.string()).c_str()),
        0);
    // The readable entry comes first, so the install meets the encrypted one after an entry it
    // could unpack. That gives the last check its point: nothing of plain.txt may be left behind.
    auto const result = install_ffmpeg_archive(zip, ffmpeg(), "row");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Passphrase required for this entry");
    EXPECT_FALSE(fs::exists(row_folder()));
}

// Archives that try to write, or point, outside the row's folder.
TEST_F(Install, HostileArchivesStayInsideTheRowsFolder)
{
    auto const out = outside().string();
    auto const& exe = tests::system_ffmpeg_bytes();
    // A real program that would run, so a link or hard link to it would pass as a find. If a link
    // were followed, the install would seem to succeed, and the path, tree and outside checks are
    // there to notice.
    tests::write_bytes(outside() / "ffmpeg", exe);
    ::chmod((outside() / "ffmpeg").c_str(), 0755);
    auto const slip = [](std::string name) { return ZipEntry { std::move(name), "evil" }; };

    struct Row {
        int line;
        std::string name;
        // Packs the archive when its row runs, because the absolute path of outside() is known
        // only then. The lambdas borrow out, exe and slip, so these must outlive the table.
        std::function<void(fs::path const&)> pack;
        std::string expected;
        // The complete sorted content of the row's folder, so an unexpected extra file fails the
        // row as surely as a missing one. It is empty for an archive that is refused.
        std::vector<std::string> tree;
    };
    Row const rows[] = {
        { __LINE__, "slip.zip",
            [&](fs::path const& p) {
                // Names that lead outside are skipped one by one and do not fail the archive, so
                // the good entry still installs. "..\\evil2" checks that a backslash climbs like a
                // slash.
                tests::write_bytes(p, tests::zip_bytes({ slip("../evil"), slip("../../outside/evil"), slip("/" + out + "/abs"),
                                          slip("C:/evil"), slip("..\\evil2"), { "bin/ffmpeg", exe } }));
            },
            "bin/ffmpeg", { "bin/", "bin/ffmpeg" } },
        { __LINE__, "slip.tar.xz",
            [&](fs::path const& p) {
                tests::write_archive(p, "pax", "xz",
                    { { .name = "../evil", .data = "x" }, { .name = out + "/abs", .data = "x" },
                        { .name = "ok/ffmpeg", .data = exe } });
            },
            "ok/ffmpeg", { "ok/", "ok/ffmpeg" } },
        // A link out, then a file "through" it: the link is never made, the file lands inside.
        { __LINE__, "symlink.tar.xz",
            [&](fs::path const& p) {
                tests::write_archive(p, "pax", "xz",
                    { { .name = "bin", .kind = ArchiveEntry::symlink, .target = out },
                        { .name = "bin/evil", .data = "x" }, { .name = "ok/ffmpeg", .data = exe } });
            },
            "ok/ffmpeg", { "bin/", "bin/evil", "ok/", "ok/ffmpeg" } },
        { __LINE__, "hardlink.tar.xz",
            [&](fs::path const& p) {
                // A hard link made to the outside program would look like a regular file, and
                // is_symlink below could not detect it. The tree comparison does, since no
                // "ffmpeg" may appear at the top.
                tests::write_archive(p, "pax", "xz",
                    { { .name = "ffmpeg", .kind = ArchiveEntry::hardlink, .target = out + "/ffmpeg" },
                        { .name = "passwd", .kind = ArchiveEntry::hardlink, .target = "/etc/passwd" },
                        { .name = "real/ffmpeg", .data = exe } });
            },
            "real/ffmpeg", { "real/", "real/ffmpeg" } },
        // A link named ffmpeg that points at a real executable outside is never returned.
        { __LINE__, "link-named-ffmpeg.tar.xz",
            [&](fs::path const& p) {
                // The folder "loop/" is missing from the expected tree as well: a skipped link
                // does not even create its parent folder. The pair that point at each other, and
                // "up", would trouble a search that followed links.
                tests::write_archive(p, "pax", "xz",
                    { { .name = "ffmpeg", .kind = ArchiveEntry::symlink, .target = out + "/ffmpeg" },
                        { .name = "loop/a", .kind = ArchiveEntry::symlink, .target = "b" },
                        { .name = "loop/b", .kind = ArchiveEntry::symlink, .target = "a" },
                        { .name = "up", .kind = ArchiveEntry::symlink, .target = ".." },
                        { .name = "real/ffmpeg", .data = exe } });
            },
            "real/ffmpeg", { "real/", "real/ffmpeg" } },
        { __LINE__, "links.7z",
            [&](fs::path const& p) {
                // The same rules through the 7z path. No file is written below "bin" here, so
                // unlike in the symlink row no such folder appears.
                tests::write_archive(p, "7zip", "",
                    { { .name = "bin", .kind = ArchiveEntry::symlink, .target = out },
                        { .name = "ffmpeg", .kind = ArchiveEntry::symlink, .target = out + "/ffmpeg" },
                        { .name = "../evil", .data = "x" }, { .name = "real/ffmpeg", .data = exe } });
            },
            "real/ffmpeg", { "real/", "real/ffmpeg" } },
        // A local header naming another file than the central directory does, by its own
        // name or by a Unicode Path field: refused before anything is written.
        { __LINE__, "forged-name.zip",
            [&](fs::path const& p) {
                // The directory lists docs/README.txt while the local header says bin/ffmpeg. The
                // harmless "docs/" entry before it shows that the mismatch fails the whole archive
                // and not just one entry.
                tests::write_bytes(p, tests::zip_bytes({ { "docs/", "", ZipMethod::store }, { "docs/README.txt", exe, ZipMethod::deflate, "bin/ffmpeg" } }));
            },
            "error: zip entry `docs/README.txt` is named `bin/ffmpeg` in its local header", {} },
        { __LINE__, "forged-unicode-path.zip",
            [&](fs::path const& p) {
                // Here both plain names agree, and only the extra field gives bin/ffmpeg, so
                // comparing the two name fields alone would let it through.
                tests::write_bytes(p, tests::zip_bytes({ { "docs/README.txt", exe, ZipMethod::deflate, "",
                                          tests::unicode_path_field("docs/README.txt", "bin/ffmpeg") } }));
            },
            "error: zip entry `docs/README.txt` is named `bin/ffmpeg` in its local header", {} },
        // No permission bit of the archive is applied.
        { __LINE__, "setuid.tar.xz",
            [&](fs::path const& p) {
                // Has to stay the last row: the mode checks after the loop look at the files that
                // it leaves in the shared folder.
                tests::write_archive(p, "pax", "xz",
                    { { .name = "ffmpeg", .data = exe, .mode = 06777 }, { .name = "other", .data = "x", .mode = 04777 } });
            },
            "ffmpeg", { "ffmpeg", "other" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const path = archive(row.name);
        row.pack(path);
        auto const result = install_ffmpeg_archive(path, ffmpeg(), "row");
        EXPECT_EQ(install_outcome(result, row_folder()), row.expected);
        EXPECT_EQ(tree_of(row_folder()), row.tree);
        if (result) {
            // Asked separately because read_bytes would follow a link and find the same bytes in
            // the outside program.
            EXPECT_FALSE(fs::is_symlink(*result));
            EXPECT_EQ(tests::read_bytes(*result), exe);
        }
        EXPECT_EQ(tree_of(outside()), std::vector<std::string> { "ffmpeg" });
        // Nothing lands beside the row's folder either.
        EXPECT_EQ(tree_of(row_folder().parent_path()), [&] {
            // A refused archive takes its row's folder with it.
            if (!result && row.tree.empty())
                return std::vector<std::string> {};
            // Repeats the row's tree one level up. If F is the folder's name, "bin/" and
            // "bin/ffmpeg" become "F/", "F/bin/" and "F/bin/ffmpeg", still in sorted order because
            // they share the prefix. The archives do not appear, since they lie outside this
            // parent folder.
            std::vector<std::string> expected { row_folder().filename().string() + "/" };
            for (auto const& line : row.tree)
                expected.push_back(row_folder().filename().string() + "/" + line);
            return expected;
        }());
    }
    struct stat info {};
    ASSERT_EQ(::stat((row_folder() / "other").c_str(), &info), 0);
    // The archive asked for 04777 and gets 0644, without any execute bit; only the file chosen as
    // the program is given 0755, down from 06777.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((row_folder() / "ffmpeg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// Zips as the common writers make them, with the extra fields, 64-bit records and
// prepended bytes they bring, pass the check of their local headers.
TEST_F(Install, ZipsOfCommonWritersUnpack)
{
    auto const source = m_dir / "source";
    fs::create_directories(source / "bin");
    tests::write_bytes(source / "bin" / "ffmpeg", tests::system_ffmpeg_bytes());
    tests::write_bytes(source / "bin" / "notes.txt", "notes\n");
    // Changes into the source folder first so that entries are stored as "bin/..." and not under
    // the temporary path. Output is dropped, so a failing command is known by its exit status and
    // the text the ASSERT prints.
    auto const in_source = [&](std::string const& command) {
        return fmt::format("cd '{}' && {} >/dev/null 2>&1", source.string(), command);
    };
    // Absolute, because the commands run from another folder.
    auto const zip = [&](std::string const& name) { return (m_dir / name).string(); };
    struct Row {
        int line;
        std::string name;
        std::string command;
    };
    // Rows build on each other: stub.zip is made from info.zip and adjusted.zip from stub.zip, so
    // the order must stay. The printf repeats its 8 characters for each of 100 arguments, which
    // %.0s consumes without printing, so 800 bytes come before the first entry and the offsets in
    // stub.zip are that much too small.
    Row const rows[] = {
        { __LINE__, "info.zip", in_source("zip -q -r '" + zip("info.zip") + "' bin") },
        { __LINE__, "info64.zip", in_source("zip -q -r -fz '" + zip("info64.zip") + "' bin") },
        { __LINE__, "7zz.zip", in_source("7zz a -tzip '" + zip("7zz.zip") + "' bin") },
        { __LINE__, "bsdtar.zip", in_source("bsdtar --format zip -cf '" + zip("bsdtar.zip") + "' bin") },
        // A stub in front, as a self-extracting archive has: offsets corrected, or adjusted by zip -A.
        { __LINE__, "stub.zip", fmt::format("(printf 'MZ stub %.0s' $(seq 100); cat '{}') > '{}'", zip("info.zip"), zip("stub.zip")) },
        { __LINE__, "adjusted.zip", fmt::format("cp '{}' '{}' && zip -q -A '{}'", zip("stub.zip"), zip("adjusted.zip"), zip("adjusted.zip")) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_EQ(std::system(row.command.c_str()), 0) << row.command;
        // unpack_archive is called directly, without the installer that clears and cleans up, so
        // the test has to supply an empty folder for each row itself.
        fs::remove_all(row_folder());
        fs::create_directories(row_folder());
        auto const unpacked = unpack_archive(m_dir / row.name, ArchiveFormat::zip, row_folder());
        ASSERT_TRUE(unpacked) << unpacked.error().message;
        // The outer parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ(tree_of(row_folder()), (std::vector<std::string> { "bin/", "bin/ffmpeg", "bin/notes.txt" }));
        EXPECT_EQ(tests::read_bytes(row_folder() / "bin" / "ffmpeg"), tests::system_ffmpeg_bytes());
    }
}

TEST_F(Install, UnpackingStopsAtTheCaps)
{
    // 64 MiB of zeros packs into a few hundred KiB.
    std::string const zeros(64u << 20, '\0');
    // 16 << 20 is 16777216, the number in the expected message. The zeros are four times that, so
    // each single-stream format must stop partway through its one entry.
    UnpackLimits const limits { .max_bytes = 16u << 20, .max_entries = 50 };
    tests::write_bytes(archive("bomb.zip"), tests::zip_bytes({ { "bomb", zeros } }));
    tests::write_archive(archive("bomb.tar.xz"), "pax", "xz", { { .name = "bomb", .data = zeros } });
    tests::write_gzip(archive("bomb.gz"), zeros);
    std::vector<ArchiveEntry> many;
    // 60 entries of one byte come to 60 bytes in all, far below the byte cap, so only the entry
    // cap of 50 can stop this archive.
    for (int i = 0; i < 60; ++i)
        many.push_back({ .name = fmt::format("f{}", i), .data = "x" });
    tests::write_archive(archive("many.7z"), "7zip", "", many);

    std::string const too_large = "error: archive unpacks to more than 16777216 bytes";
    EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("bomb.zip"), ffmpeg(), "row", limits), row_folder()), too_large);
    EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("bomb.tar.xz"), ffmpeg(), "row", limits), row_folder()),
        too_large);
    EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("bomb.gz"), ffmpeg(), "row", limits), row_folder()), too_large);
    // Nothing of a failed unpacking stays on disk.
    EXPECT_FALSE(fs::exists(row_folder()));
    // For 7z the cap's message is wrapped in the general 7z failure text, unlike a cancel, which
    // the last test expects to come through unchanged.
    EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive("many.7z"), ffmpeg(), "row", limits), row_folder()),
        "error: 7z extraction failed: archive has more than 50 entries. try a zip/tar.xz source");
}

TEST_F(Install, DeepOrLongNamesAreRefusedAndADeepTreeStillClears)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    // Yields levels folders plus the file: deep(63) has 64 parts and is the deepest name accepted,
    // deep(64) has 65 and is refused.
    auto const deep = [](std::size_t levels) {
        std::string name;
        for (std::size_t i = 0; i < levels; ++i)
            name += "d/";
        return name + "ffmpeg";
    };
    struct Row {
        int line;
        std::string name;
        std::string expected;
    };
    // deep(2000) is 4006 bytes long, still under the name limit, so its message is about depth.
    // The 4090 letters with "/ffmpeg" make 4097, one byte too many in only two parts. "a/../" adds
    // nothing to the 21 parts that are written in the last row.
    Row const rows[] = {
        { __LINE__, deep(63), deep(63) },
        { __LINE__, deep(64), "error: archive entry deeper than 64 levels" },
        { __LINE__, deep(2000), "error: archive entry deeper than 64 levels" },
        { __LINE__, std::string(4090, 'n') + "/ffmpeg", "error: archive entry name longer than 4096 bytes" },
        // Climbing back counts by what is written.
        { __LINE__, "a/../" + deep(20), deep(20) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        tests::write_archive(archive("deep.tar.xz"), "pax", "xz", { { .name = row.name, .data = exe } });
        auto const result = install_ffmpeg_archive(archive("deep.tar.xz"), ffmpeg(), "row");
        EXPECT_EQ(install_outcome(result, row_folder()), row.expected);
        EXPECT_EQ(fs::exists(row_folder()), result.has_value());
    }

    // A tree far deeper than descriptors allow, left by an older version, with a link out:
    // the next installation clears it without following the link.
    fs::remove_all(row_folder());
    {
        // Built step by step relative to the folder opened last, because the whole path passes
        // 4000 characters by the end and may be too long for a single call.
        platform::Fd level(::open(row_folder().parent_path().c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(level);
        ::mkdirat(level.get(), row_folder().filename().c_str(), 0755);
        level = platform::Fd(::openat(level.get(), row_folder().filename().c_str(), O_RDONLY | O_DIRECTORY));
        // The link sits at the top of the leftover tree and leads to outside(), where the file
        // "keep", written below, would be lost if clearing went through it.
        ASSERT_EQ(::symlinkat(outside().c_str(), level.get(), "out"), 0);
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(::mkdirat(level.get(), "d", 0755), 0);
            level = platform::Fd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY));
            ASSERT_TRUE(level);
        }
        platform::Fd(::openat(level.get(), "file", O_WRONLY | O_CREAT, 0644));
    }
    tests::write_bytes(outside() / "keep", "keep");
    rlimit const old_limit = [] {
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return limit;
    }();
    rlimit low = old_limit;
    // Fewer descriptors than the 2000 levels, so clearing that kept one open for each level would
    // run out. Only the soft limit is lowered, which lets the old value be put back without
    // privileges.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    tests::write_bytes(archive("good.zip"), tests::zip_bytes({ { "bin/ffmpeg", exe } }));
    // The limit holds for the whole process, later tests included, so no assertion may stand
    // between lowering and restoring it; the result is checked afterwards.
    auto const result = install_ffmpeg_archive(archive("good.zip"), ffmpeg(), "row");
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_EQ(install_outcome(result, row_folder()), "bin/ffmpeg");
    EXPECT_EQ(tree_of(row_folder()), (std::vector<std::string> { "bin/", "bin/ffmpeg" }));
    EXPECT_EQ(tests::read_bytes(outside() / "keep"), "keep");
}

TEST_F(Install, NamesThatAreNotUtf8AreWrittenAsReported)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    // Bytes ff and fe can never occur in UTF-8. Each is replaced on its own by U+FFFD, the bytes
    // EF BF BD, which is why the expected name below has that sequence twice.
    std::string const bad = "ffmpeg-\xff\xfe-build";
    tests::write_archive(archive("latin.tar.xz"), "ustar", "xz", { { .name = bad + "/bin/ffmpeg", .data = exe } });
    tests::write_archive(archive("latin.tar.gz"), "pax", "gzip", { { .name = bad + "/ffmpeg", .data = exe } });
    for (auto const* name : { "latin.tar.xz", "latin.tar.gz" }) {
        SCOPED_TRACE(name);
        auto const result = install_ffmpeg_archive(archive(name), ffmpeg(), "row");
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // The path the row stores is UTF-8 text, and it names the file on disk.
        EXPECT_TRUE(json::is_valid_utf8(result->string()));
        EXPECT_EQ(tests::read_bytes(*result), exe);
        EXPECT_THAT(result->string(), ::testing::HasSubstr("ffmpeg-\xEF\xBF\xBD\xEF\xBF\xBD-build/"));
    }
}

TEST_F(Install, ACancelStopsTheUnpackingAndLeavesNothing)
{
    auto const& exe = tests::system_ffmpeg_bytes();
    tests::write_archive(archive("build.tar.xz"), "pax", "xz",
        { { .name = "a/doc", .data = "x" }, { .name = "bin/ffmpeg", .data = exe } });
    tests::write_gzip(archive("ffmpeg.gz"), exe);
    for (auto const* name : { "build.tar.xz", "ffmpeg.gz" }) {
        SCOPED_TRACE(name);
        int asked = 0;
        // The first question is answered no (1 > 1) and the second yes (2 > 1), so the cancel
        // arrives once work has begun. The row also fails if an unpacker asks only once. The
        // counter starts anew for each archive.
        UnpackLimits const limits { .is_cancelled = [&] { return ++asked > 1; }, .cancelled_text = "download canceled" };
        EXPECT_EQ(install_outcome(install_ffmpeg_archive(archive(name), ffmpeg(), "row", limits), row_folder()),
            "error: download canceled");
        EXPECT_FALSE(fs::exists(row_folder()));
        // A cancel clears the row's folder but keeps the downloaded file.
        EXPECT_TRUE(fs::exists(archive(name)));
    }
    // A cancel while a 7z unpacks is still a cancel, not a format the system cannot read.
    tests::write_archive(archive("build.7z"), "7zip", "", { { .name = "a/doc", .data = "x" }, { .name = "bin/ffmpeg", .data = exe } });
    int asked = 0;
    UnpackLimits const limits { .is_cancelled = [&] { return ++asked > 1; }, .cancelled_text = "download canceled" };
    auto const seven = install_ffmpeg_archive(archive("build.7z"), ffmpeg(), "row", limits);
    ASSERT_FALSE(seven.has_value());
    // A failing 7z otherwise reports Code::unsupported with its own wrapping text, which would
    // lead the page to offer another format; here both code and text must be those of the cancel.
    EXPECT_EQ(seven.error().code, Code::cancelled);
    EXPECT_EQ(seven.error().message, "download canceled");
    EXPECT_FALSE(fs::exists(row_folder()));
    // What a build may unpack to in all.
    EXPECT_EQ(UnpackLimits {}.max_bytes, 1u << 30);
}

}
}

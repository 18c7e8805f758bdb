// Archive extraction, one harness per format (ARCHIVE_FORMAT names it; gzip is the single
// gzip file). Whatever the archive says, nothing is written outside the destination and
// no link is made.

#include "fuzz/harness.hpp"
#include "src/services/archive_extract.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using namespace ombrix;

enum class Format { zip, tar_xz, tar_gz, seven_zip, gzip };
constexpr Format format = Format::ARCHIVE_FORMAT;

// Small enough that a bomb costs little, large enough for any seed.
services::UnpackLimits const limits { .max_bytes = 64ull << 20, .max_entries = 10'000 };

// The destination sits a few levels down a folder of its own, so an entry that climbs
// out of it lands where the check below sees it.
struct Scratch {
    fs::path root;
    fs::path archive;
    fs::path destination;

    Scratch()
    {
        std::string name = (fs::temp_directory_path() / "ombrix-fuzz-XXXXXX").string();
        root = ::mkdtemp(name.data());
        archive = root / "archive";
        destination = root / "a" / "b" / "destination";
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

bool is_destination_or_above(fs::path const& path)
{
    auto const& s = scratch();
    return path == s.archive || path == s.root / "a" || path == s.root / "a" / "b" || path == s.destination;
}

void check_written(Scratch const& s)
{
    for (auto it = fs::recursive_directory_iterator(s.root); it != fs::recursive_directory_iterator(); ++it) {
        auto const& path = it->path();
        FUZZ_CHECK(!it->is_symlink());
        if (it->is_regular_file())
            FUZZ_CHECK(it->hard_link_count() == 1);
        if (is_destination_or_above(path))
            continue;
        auto const relative = path.lexically_relative(s.destination);
        FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& s = scratch();
    fs::create_directories(s.destination);
    std::ofstream(s.archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    switch (format) {
    case Format::zip: (void)services::unpack_archive(s.archive, services::ArchiveFormat::zip, s.destination, limits); break;
    case Format::tar_xz: (void)services::unpack_archive(s.archive, services::ArchiveFormat::tar_xz, s.destination, limits); break;
    case Format::tar_gz: (void)services::unpack_archive(s.archive, services::ArchiveFormat::tar_gz, s.destination, limits); break;
    case Format::seven_zip: (void)services::unpack_archive(s.archive, services::ArchiveFormat::seven_zip, s.destination, limits); break;
    case Format::gzip: (void)services::gunzip_file(s.archive, s.destination, "ffmpeg", limits); break;
    }
    check_written(s);
    fs::remove_all(s.root / "a");
    return 0;
}

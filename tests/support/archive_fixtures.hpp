/*
 * Builds archives by two routes: zip_bytes lays out a zip in memory record by record, while
 * write_archive and write_gzip let libarchive and zlib write straight to a path. The handmade
 * route can give an entry two different names, or attach raw extra fields such as the one
 * unicode_path_field makes. Entry names and link targets are handed on as given, so a test can
 * express paths and links that an extractor ought to refuse.
 */
#pragma once
// Archives packed at test time: real zip, tar, 7z and gzip files, and hostile ones.

#include "tests/support/files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace ombrix::tests {

// Debian's own executable, the payload of every real build archive here.
inline std::string const& system_ffmpeg_bytes()
{
    // Read on the first call only; later callers share the same string by reference.
    static std::string const bytes = read_bytes("/usr/bin/ffmpeg");
    return bytes;
}

// The values are the zip format's own method numbers, because zip_bytes casts them straight into
// both headers.
enum class ZipMethod : std::uint16_t { store = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct ZipEntry {
    std::string name {};
    std::string data {};
    ZipMethod method { ZipMethod::deflate };
    // The name in the local header when it is to differ from the central directory's.
    std::string local_name {};
    // Extra fields of the local header only.
    std::string local_extra {};
};

// An Info-ZIP Unicode Path extra field, which a reader takes for the name in place of the
// header's own.
inline std::string unicode_path_field(std::string_view header_name, std::string_view path)
{
    std::string out;
    auto put16 = [&](std::uint16_t v) { out += char(v & 0xFF); out += char(v >> 8); };
    // The checksum covers the header's name, not the new path: a reader compares it to see whether
    // the field still belongs to that name, and otherwise ignores the field.
    auto const crc = std::uint32_t(crc32(0, reinterpret_cast<Bytef const*>(header_name.data()), uInt(header_name.size())));
    put16(0x7075);
    // The length counts what follows it: one version byte, four checksum bytes and the path, so an
    // 8-byte path gives 13.
    put16(std::uint16_t(5 + path.size()));
    out += char(1);
    put16(std::uint16_t(crc & 0xFFFF));
    put16(std::uint16_t(crc >> 16));
    out += path;
    return out;
}

// Written by hand: the system's libarchive writes neither bzip2 nor Zstandard entries.
inline std::string zip_bytes(std::vector<ZipEntry> const& entries)
{
    // Central records are gathered apart while the local ones are written, since the directory has
    // to follow all the entries.
    std::string out, central;
    auto put16 = [](std::string& s, std::uint16_t v) { s += char(v & 0xFF); s += char(v >> 8); };
    // Low half first, low byte first: 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK"
    // signature.
    auto put32 = [&](std::string& s, std::uint32_t v) { put16(s, std::uint16_t(v & 0xFFFF)); put16(s, std::uint16_t(v >> 16)); };
    for (auto const& entry : entries) {
        std::string packed;
        switch (entry.method) {
        case ZipMethod::store: packed = entry.data; break;
        case ZipMethod::deflate: {
            z_stream z {};
            // Negative window bits give raw deflate without zlib's header and trailer, which is
            // the form a zip entry holds.
            deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // Room for the worst case lets a single Z_FINISH call complete the stream; the buffer
            // is then cut to the bytes produced.
            packed.resize(deflateBound(&z, entry.data.size()));
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.data.data()));
            z.avail_in = uInt(entry.data.size());
            z.next_out = reinterpret_cast<Bytef*>(packed.data());
            z.avail_out = uInt(packed.size());
            deflate(&z, Z_FINISH);
            packed.resize(z.total_out);
            deflateEnd(&z);
            break;
        }
        case ZipMethod::bzip2: {
            // Goes in as the buffer's capacity and comes back as the packed length. For 10000
            // bytes of data the capacity is 10000 + 100 + 1024 = 11124.
            unsigned int size = unsigned(entry.data.size() + entry.data.size() / 100 + 1024);
            packed.resize(size);
            BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char*>(entry.data.data()),
                unsigned(entry.data.size()), 9, 0, 0);
            packed.resize(size);
            break;
        }
        case ZipMethod::zstd:
            packed.resize(ZSTD_compressBound(entry.data.size()));
            packed.resize(ZSTD_compress(packed.data(), packed.size(), entry.data.data(), entry.data.size(), 3));
            break;
        }
        // Taken over the unpacked data, as a reader checks it after unpacking.
        auto const crc = std::uint32_t(crc32(0, reinterpret_cast<Bytef const*>(entry.data.data()), uInt(entry.data.size())));
        // Must be read before the local header is appended, so that the central record points at
        // the header's signature.
        auto const offset = std::uint32_t(out.size());
        auto const method = std::uint16_t(entry.method);
        // The format version a reader needs, times ten: 6.3 for Zstandard, 4.6 for the rest.
        std::uint16_t const needed = entry.method == ZipMethod::zstd ? 63 : 46;
        // Flag 0x0800 declares the name to be UTF-8. Checksum and sizes are already known here, so
        // no data descriptor has to follow the entry.
        put32(out, 0x04034b50); put16(out, needed); put16(out, 0x0800); put16(out, method);
        put16(out, 0); put16(out, 0x5821); put32(out, crc); put32(out, std::uint32_t(packed.size()));
        // Only the local header takes the differing name; the central record below keeps
        // entry.name.
        auto const& local_name = entry.local_name.empty() ? entry.name : entry.local_name;
        put32(out, std::uint32_t(entry.data.size())); put16(out, std::uint16_t(local_name.size()));
        put16(out, std::uint16_t(entry.local_extra.size()));
        out += local_name;
        out += entry.local_extra;
        out += packed;
        // The high byte 3 names Unix as the host system, which tells readers to look for a Unix
        // mode in the upper half of the external attributes.
        put32(central, 0x02014b50); put16(central, std::uint16_t(0x0300 | needed)); put16(central, needed);
        put16(central, 0x0800); put16(central, method); put16(central, 0); put16(central, 0x5821);
        put32(central, crc); put32(central, std::uint32_t(packed.size())); put32(central, std::uint32_t(entry.data.size()));
        // The first zero is the central extra length: local_extra is deliberately absent from this
        // record.
        put16(central, std::uint16_t(entry.name.size())); put16(central, 0); put16(central, 0); put16(central, 0);
        put16(central, 0);
        // A trailing slash is how zip marks a folder, and the mode has to agree with it.
        bool const folder = entry.name.ends_with('/');
        put32(central, std::uint32_t(folder ? 040755 : 0100644) << 16);
        put32(central, offset);
        central += entry.name;
    }
    // Taken before the directory is appended, as the end record must give where it starts.
    auto const central_offset = std::uint32_t(out.size());
    out += central;
    put32(out, 0x06054b50); put16(out, 0); put16(out, 0); put16(out, std::uint16_t(entries.size()));
    put16(out, std::uint16_t(entries.size())); put32(out, std::uint32_t(central.size())); put32(out, central_offset);
    put16(out, 0);
    return out;
}

struct ArchiveEntry {
    enum Kind { file, folder, symlink, hardlink };
    std::string name;
    std::string data {};
    Kind kind { file };
    // Read only for the two link kinds, just as data is written only for a file.
    std::string target {};
    mode_t mode { 0644 };
};

// Through libarchive's writer: format "pax", "ustar", "7zip" or "zip", filter "xz", "gzip" or "".
inline void write_archive(std::filesystem::path const& path, char const* format, char const* filter,
    std::vector<ArchiveEntry> const& entries)
{
    archive* a = archive_write_new();
    // Format and filter have to be set before the archive is opened.
    archive_write_set_format_by_name(a, format);
    if (filter && *filter)
        archive_write_add_filter_by_name(a, filter);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (auto const& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        // A constant time keeps the archive independent of the clock.
        archive_entry_set_mtime(entry, 1'700'000'000, 0);
        switch (item.kind) {
        case ArchiveEntry::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the header, so it must be set before the header is written.
            archive_entry_set_size(entry, la_int64_t(item.data.size()));
            break;
        case ArchiveEntry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case ArchiveEntry::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.target.c_str());
            break;
        case ArchiveEntry::hardlink:
            // A hard link is a regular file entry that names its target and carries no data of its
            // own.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.target.c_str());
            break;
        }
        archive_entry_set_perm(entry, item.mode);
        // libarchive's codes fall as they worsen, so this lets warnings pass and throws on failed
        // or fatal.
        if (archive_write_header(a, entry) < ARCHIVE_WARN)
            throw std::runtime_error(archive_error_string(a));
        if (item.kind == ArchiveEntry::file && !item.data.empty())
            archive_write_data(a, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive, without which it would be incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

inline void write_gzip(std::filesystem::path const& path, std::string_view data)
{
    gzFile file = gzopen(path.c_str(), "wb6");
    gzwrite(file, data.data(), unsigned(data.size()));
    // Closing flushes what zlib still buffers and writes the gzip trailer, so the file is complete
    // only after this.
    gzclose(file);
}

}

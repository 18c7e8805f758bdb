/*
 * Streams a zip through libarchive to a descriptor the caller owns. The order is create, then
 * start_entry followed by its writes for each file, then finish, which alone makes the archive
 * complete. The state between calls is the library handle, the shared time stamp and the byte
 * count of the current entry. Sizes and offsets are checked against the 32-bit limit here, because
 * ZIP64 is turned off.
 */
#include "src/commands/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>

namespace ombrix::commands {

namespace {

// 4294967295, the largest value a 32-bit size or offset field can hold.
constexpr std::uint64_t zip32_limit = std::numeric_limits<std::uint32_t>::max();

// The library's text may be null or empty, for instance when a call failed without setting one;
// the fallback keeps the message from being blank.
std::string library_text(archive* handle, std::string_view fallback)
{
    char const* text = archive_error_string(handle);
    return text && *text ? std::string(text) : std::string(fallback);
}

}

std::time_t zip_stamp(std::int64_t unix_seconds)
{
    std::time_t const t = static_cast<std::time_t>(unix_seconds);
    std::tm fields {};
    // tm_year counts from 1900, so 80 is 1980. A DOS date keeps the year in seven bits from 1980,
    // which ends at 2107; gmtime_r itself fails when the year does not fit an int.
    if (!gmtime_r(&t, &fields) || fields.tm_year + 1900 < 1980 || fields.tm_year + 1900 > 2107)
        fields = std::tm { .tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 1, .tm_mon = 0, .tm_year = 80, .tm_wday = 0,
            .tm_yday = 0, .tm_isdst = 0, .tm_gmtoff = 0, .tm_zone = nullptr };
    // The same fields read as local time: what the library turns back into them.
    fields.tm_isdst = -1;
    // In a zone two hours ahead, 12:00 UTC becomes the instant of 12:00 local, which is 10:00 UTC;
    // the library converts that to local time and writes 12:00. The -1 above lets mktime decide
    // whether summer time applies on that date.
    return std::mktime(&fields);
}

struct ZipWriter::Impl {
    archive* handle { nullptr };
    std::time_t stamp { 0 };
    // Bytes given to the current entry before compression, in 64 bits so that the sum can pass the
    // 32-bit limit and be noticed.
    std::uint64_t entry_size { 0 };
    bool finished { false };
    // Freeing an archive that was not closed makes the library close it, which can still write to
    // the descriptor. Unless finish() succeeded, the descriptor must therefore stay open until the
    // writer is gone.
    ~Impl()
    {
        if (handle)
            archive_write_free(handle);
    }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(int fd, std::int64_t unix_seconds)
{
    auto impl = std::make_unique<Impl>();
    // Owned by impl from here on, so each early return below frees it.
    impl->handle = archive_write_new();
    if (!impl->handle)
        return make_error(Code::internal, "archive_write_new: out of memory");
    impl->stamp = zip_stamp(unix_seconds);
    auto* const a = impl->handle;
    // No ZIP64 (an entry too large fails instead), Deflate at zlib's default level, UTF-8
    // names flagged as such, and no padding after the end record.
    if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_set_format_option(a, "zip", "zip64", nullptr) != ARCHIVE_OK
        || archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK
        || archive_write_set_format_option(a, "zip", "compression-level", "6") != ARCHIVE_OK
        || archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK
        || archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || archive_write_open_fd(a, fd) != ARCHIVE_OK)
        return make_error(Code::io, library_text(a, "cannot start the archive"));
    return ZipWriter(std::move(impl));
}

// The library ends the previous entry when a new header is written, so only the last one needs
// finish().
Result<void> ZipWriter::start_entry(std::string const& name)
{
    auto* const a = m_impl->handle;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new2(a), archive_entry_free);
    if (!entry)
        return make_error(Code::internal, "archive_entry_new: out of memory");
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), m_impl->stamp, 0);
    // No size: the file may still grow while it is copied; the sizes follow the data.
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return make_error(Code::io, library_text(a, "cannot start the entry"));
    // Each entry has its own limit, so the count starts again.
    m_impl->entry_size = 0;
    return {};
}

Result<void> ZipWriter::write(void const* data, std::size_t size)
{
    auto* const a = m_impl->handle;
    // Counted before anything is written: the block that would pass the limit is refused whole,
    // while an entry of exactly 4294967295 bytes is accepted.
    m_impl->entry_size += size;
    if (m_impl->entry_size > zip32_limit)
        return make_error(Code::io, "Large file option has not been set");
    auto const* bytes = static_cast<char const*>(data);
    while (size > 0) {
        auto const written = archive_write_data(a, bytes, size);
        // The library may take only part of the block, hence the loop. Zero counts as a failure
        // too, or the loop would never end.
        if (written <= 0)
            return make_error(Code::io, library_text(a, "cannot write the entry"));
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> ZipWriter::finish()
{
    auto* const a = m_impl->handle;
    // Ended first, so that the last entry's remaining data and sizes are part of the byte count
    // tested next.
    if (archive_write_finish_entry(a) != ARCHIVE_OK)
        return make_error(Code::io, library_text(a, "cannot end the entry"));
    // The central directory must start within 4 GiB, or the library would add a ZIP64 record.
    if (static_cast<std::uint64_t>(archive_filter_bytes(a, 0)) > zip32_limit)
        return make_error(Code::io, "Large file option has not been set");
    // Closing writes the directory and the end record, so a full disk can still show up here.
    if (archive_write_close(a) != ARCHIVE_OK)
        return make_error(Code::io, library_text(a, "cannot finish the archive"));
    return {};
}

}

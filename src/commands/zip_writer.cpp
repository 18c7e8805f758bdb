#include "src/commands/zip_writer.hpp"

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>
#include <zlib.h>

namespace ombrix::commands {

namespace {

constexpr std::uint64_t zip32_limit = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t version_needed = 20;
constexpr std::uint16_t made_by_unix = (3 << 8) | 20;
constexpr std::uint16_t flag_utf8_names = 1 << 11;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint32_t unix_regular_rw_r_r = 0100644u << 16;

void le16(std::string& out, std::uint16_t value)
{
    out += char(value & 0xFF);
    out += char(value >> 8);
}

void le32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += char((value >> shift) & 0xFF);
}

}

DosTime dos_time_utc(std::int64_t unix_seconds)
{
    std::time_t const t = static_cast<std::time_t>(unix_seconds);
    std::tm utc {};
    if (!gmtime_r(&t, &utc))
        return {};
    int const year = utc.tm_year + 1900;
    if (year < 1980 || year > 2107)
        return {};
    return DosTime {
        .time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2)),
        .date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday),
    };
}

struct ZipWriter::Deflater {
    z_stream stream {};
    bool live { false };
    ~Deflater()
    {
        if (live)
            deflateEnd(&stream);
    }
};

ZipWriter::ZipWriter(int fd, DosTime time)
    : m_fd(fd)
    , m_time(time)
{
}

Result<void> ZipWriter::put(void const* data, std::size_t size)
{
    auto const* bytes = static_cast<char const*>(data);
    while (size > 0) {
        auto const n = ::write(m_fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(from_errno("write", errno));
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        m_offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> ZipWriter::start_entry(std::string name)
{
    if (m_open)
        TRY_VOID(end_entry());
    if (m_offset > zip32_limit || m_entries.size() >= 0xFFFF || name.size() > 0xFFFF)
        return make_error(Code::io, "Large file option has not been set");
    std::string header;
    le32(header, 0x04034b50);
    le16(header, version_needed);
    le16(header, flag_utf8_names);
    le16(header, method_deflate);
    le16(header, m_time.time);
    le16(header, m_time.date);
    le32(header, 0); // crc, sizes: filled in when the entry ends
    le32(header, 0);
    le32(header, 0);
    le16(header, static_cast<std::uint16_t>(name.size()));
    le16(header, 0);
    header += name;
    m_entries.push_back(Entry { .name = std::move(name), .offset = m_offset });
    TRY_VOID(put(header.data(), header.size()));

    m_deflater = std::make_shared<Deflater>();
    // Raw Deflate at zlib's default level 6.
    if (deflateInit2(&m_deflater->stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return make_error(Code::internal, "deflateInit2 failed");
    m_deflater->live = true;
    m_open = true;
    return {};
}

Result<void> ZipWriter::deflate_some(int flush)
{
    auto& stream = m_deflater->stream;
    unsigned char out[64 * 1024];
    int status = Z_OK;
    do {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR)
            return make_error(Code::internal, "deflate failed");
        auto const produced = sizeof out - stream.avail_out;
        m_entries.back().compressed += produced;
        TRY_VOID(put(out, produced));
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    return {};
}

Result<void> ZipWriter::write(void const* data, std::size_t size)
{
    if (!m_open)
        return make_error(Code::internal, "no entry started");
    auto& entry = m_entries.back();
    entry.size += size;
    if (entry.size > zip32_limit)
        return make_error(Code::io, "Large file option has not been set");
    entry.crc = static_cast<std::uint32_t>(crc32(entry.crc, static_cast<Bytef const*>(data), static_cast<uInt>(size)));
    auto& stream = m_deflater->stream;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = static_cast<uInt>(size);
    return deflate_some(Z_NO_FLUSH);
}

Result<void> ZipWriter::end_entry()
{
    TRY_VOID(deflate_some(Z_FINISH));
    m_deflater.reset();
    m_open = false;
    auto const& entry = m_entries.back();
    if (entry.compressed > zip32_limit)
        return make_error(Code::io, "Large file option has not been set");
    std::string sizes;
    le32(sizes, entry.crc);
    le32(sizes, static_cast<std::uint32_t>(entry.compressed));
    le32(sizes, static_cast<std::uint32_t>(entry.size));
    if (::pwrite(m_fd, sizes.data(), sizes.size(), static_cast<off_t>(entry.offset + 14)) != ssize_t(sizes.size()))
        return std::unexpected(from_errno("write", errno));
    return {};
}

Result<void> ZipWriter::finish()
{
    if (m_open)
        TRY_VOID(end_entry());
    auto const directory_offset = m_offset;
    std::string directory;
    for (auto const& entry : m_entries) {
        le32(directory, 0x02014b50);
        le16(directory, made_by_unix);
        le16(directory, version_needed);
        le16(directory, flag_utf8_names);
        le16(directory, method_deflate);
        le16(directory, m_time.time);
        le16(directory, m_time.date);
        le32(directory, entry.crc);
        le32(directory, static_cast<std::uint32_t>(entry.compressed));
        le32(directory, static_cast<std::uint32_t>(entry.size));
        le16(directory, static_cast<std::uint16_t>(entry.name.size()));
        le16(directory, 0); // extra
        le16(directory, 0); // comment
        le16(directory, 0); // disk
        le16(directory, 0); // internal attributes
        le32(directory, unix_regular_rw_r_r);
        le32(directory, static_cast<std::uint32_t>(entry.offset));
        directory += entry.name;
    }
    if (directory_offset + directory.size() > zip32_limit)
        return make_error(Code::io, "Large file option has not been set");
    le32(directory, 0x06054b50);
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, static_cast<std::uint16_t>(m_entries.size()));
    le16(directory, static_cast<std::uint16_t>(m_entries.size()));
    le32(directory, static_cast<std::uint32_t>(directory.size() - 0)); // patched below
    le32(directory, static_cast<std::uint32_t>(directory_offset));
    le16(directory, 0);
    // The size of the central directory excludes the 22-byte end record.
    auto const cd_size = static_cast<std::uint32_t>(directory.size() - 22);
    for (int i = 0; i < 4; ++i)
        directory[directory.size() - 10 + i] = char((cd_size >> (8 * i)) & 0xFF);
    return put(directory.data(), directory.size());
}

}

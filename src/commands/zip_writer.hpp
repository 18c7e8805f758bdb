#pragma once
// A small streaming zip writer: Deflate entries, one fixed DOS time for all of them,
// Unix rw-r--r-- attributes, no ZIP64. Our own so that the DOS fields hold exactly the
// time we give (the general archive library writes them in the machine's zone).

#include "platform/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::commands {

struct DosTime {
    std::uint16_t time { 0 };
    std::uint16_t date { (1 << 5) | 1 }; // 1980-01-01
};

// UTC fields of the given Unix seconds; years outside 1980 to 2107 give 1980-01-01 00:00:00.
DosTime dos_time_utc(std::int64_t unix_seconds);

class ZipWriter {
public:
    // Takes an open, empty, seekable file; the caller still owns and closes it.
    ZipWriter(int fd, DosTime time);

    Result<void> start_entry(std::string name);
    Result<void> write(void const* data, std::size_t size);
    // Ends the last entry and writes the central directory.
    Result<void> finish();

private:
    struct Entry {
        std::string name;
        std::uint32_t crc { 0 };
        std::uint64_t compressed { 0 };
        std::uint64_t size { 0 };
        std::uint64_t offset { 0 };
    };
    Result<void> end_entry();
    Result<void> put(void const* data, std::size_t size);
    Result<void> deflate_some(int flush);

    int m_fd;
    DosTime m_time;
    std::uint64_t m_offset { 0 };
    std::vector<Entry> m_entries;
    bool m_open { false };
    struct Deflater;
    std::shared_ptr<Deflater> m_deflater;
};

}

#pragma once
// The log export's zip, written by libarchive: Deflate entries at level 6, one modification
// time for all of them in the DOS fields as UTC, Unix rw-r--r-- regular files, no ZIP64.

#include "platform/error.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace ombrix::commands {

// The time to hand the library so that the DOS fields it writes (in the machine's zone) hold
// the UTC fields of unix_seconds; a year outside 1980 to 2107 gives 1980-01-01 00:00:00. In
// the hour a zone skips when its clocks go forward no time has those fields: the library
// then writes the hour after.
std::time_t zip_stamp(std::int64_t unix_seconds);

class ZipWriter {
public:
    // Writes to an open, empty file; the caller still owns and closes it. Every entry gets
    // the time of unix_seconds.
    static Result<ZipWriter> create(int fd, std::int64_t unix_seconds);
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();

    Result<void> start_entry(std::string const& name);
    // More than 4 GiB in one entry fails: that needs ZIP64.
    Result<void> write(void const* data, std::size_t size);
    // Ends the last entry and writes the central directory.
    Result<void> finish();

private:
    struct Impl;
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}

/*
 * Streams one HTTP body to disk and publishes it by rename. download_file passes callbacks to the
 * HTTP client: the head callback filters the status, and the chunk callback counts, checks the
 * cap, opens the part file when needed and writes. After the last read it asks about cancellation
 * once more and commits. PartFile owns the descriptor throughout, so returning early from any step
 * cleans up through its destructor.
 */
#include "src/services/download.hpp"

#include "platform/http_client.hpp"
#include "platform/http_status.hpp"
#include "platform/new_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

Error cancelled_error()
{
    return Error { Code::cancelled, std::string(download_canceled_text) };
}

// The part file of one download. A download that does not end in its destination removes
// it, whatever ended it: a part file left by a full disk keeps the disk full.
struct PartFile {
    fs::path path {};
    // -1 while no file is open: before open, and again after discard or commit. discard acts only
    // on an open descriptor.
    int fd { -1 };
    // Set only after the rename succeeded; from then on the destructor leaves the file alone.
    bool kept { false };

    ~PartFile()
    {
        if (!kept)
            discard();
    }

    // Opened with the first bytes, so that a reply refused at its head leaves no file.
    Result<void> open()
    {
        // Called for each chunk, so calls after the first do nothing.
        if (fd >= 0)
            return {};
        // Made new: a FIFO left at the path would hang the open, a hard link would have
        // another file's content replaced.
        auto created = TRY(platform::create_new_file(path, 0644));
        fd = created.release();
        return {};
    }

    void discard()
    {
        if (fd >= 0) {
            ::unlink(path.c_str());
            ::close(std::exchange(fd, -1));
        }
    }

    // Needs an open file. It gives up fd first, which turns a later discard into a no-op, so both
    // failure paths unlink the part file themselves.
    Result<void> commit(fs::path const& destination)
    {
        // close can report a write error that write did not, so its result is checked before the
        // file gets its final name.
        if (::close(std::exchange(fd, -1)) != 0) {
            auto const failed = from_errno(path.string(), errno);
            ::unlink(path.c_str());
            return std::unexpected(failed);
        }
        // Both names lie in the same folder, so the rename replaces an existing destination in one
        // step.
        if (::rename(path.c_str(), destination.c_str()) != 0) {
            auto const failed = from_errno(destination.string(), errno);
            ::unlink(path.c_str());
            return std::unexpected(failed);
        }
        kept = true;
        return {};
    }

    Result<void> write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // write may take fewer bytes than offered: if 3000 of 8192 are taken, the loop goes on
            // with the remaining 5192.
            auto const n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            // A full disk or an exhausted quota gets its own text, which names the file without
            // its folder.
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT))
                return make_error(Code::io,
                    fmt::format("not enough disk space to save the download ({}: {})", path.filename().string(),
                        std::strerror(errno)));
            if (n < 0)
                return std::unexpected(from_errno(path.string(), errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
};

}

std::string status_text(long status)
{
    // Pads to three digits, so 7 is shown as "007".
    return fmt::format("{:03} {}", status, platform::http_status_reason(status).value_or("<unknown status code>"));
}

Result<void> check_download_url(platform::Url const& url)
{
    TRY(platform::check_hop_url(url.text(), url.first()));
    return {};
}

Result<DownloadProgress> download_file(DownloadRequest const& request)
{
    PartFile part { .path = request.destination };
    // Appended, not swapped for the extension: "model.bin" gives "model.bin.part".
    part.path += ".part";
    DownloadProgress progress;
    // An empty std::function throws when called, so an unset callback counts as not cancelled.
    auto const cancelled = [&] { return request.is_cancelled && request.is_cancelled(); };

    auto fetched = platform::http_request({
        .url = request.url,
        .max_redirects = request.max_redirects,
        .connect_timeout = request.connect_timeout,
        .stall_timeout = request.stall_timeout,
        .body_cap = request.max_bytes,
        .buffer_size = request.buffer_size,
        .on_head = [&](platform::HttpHead const& head) -> Result<platform::BodyStep> {
            if (head.status < 200 || head.status > 299)
                return make_error(Code::unavailable, "download failed with status " + status_text(head.status));
            progress.total = head.content_length;
            if (request.on_head)
                request.on_head(DownloadHead { head.status, progress.total });
            return platform::BodyStep::read;
        },
        .on_chunk = [&](std::string_view bytes) -> Result<void> {
            // Counted before the check, so the chunk that passes the cap is never written. With a
            // cap of 1000, chunks of 900 and 200 fail at 1100. An announced length switches this
            // cap off, leaving only max_bytes.
            progress.downloaded += bytes.size();
            if (!progress.total && request.max_unannounced_bytes && progress.downloaded > *request.max_unannounced_bytes)
                return make_error(Code::io,
                    fmt::format("download sent no Content-Length and passed the cap of {} bytes",
                        *request.max_unannounced_bytes));
            TRY_VOID(part.open());
            TRY_VOID(part.write(bytes));
            if (request.on_chunk)
                request.on_chunk(progress);
            return {};
        },
        .is_cancelled = cancelled,
    });
    // Swaps the client's own wording for download_canceled_text.
    if (!fetched && fetched.error().code == Code::cancelled)
        return std::unexpected(cancelled_error());
    if (!fetched)
        return std::unexpected(std::move(fetched).error());
    // A cancellation that arrives after the last chunk still prevents the rename.
    if (cancelled())
        return std::unexpected(cancelled_error());
    // An empty body brings no chunk, so the file is created here and the destination ends up as an
    // empty file.
    TRY_VOID(part.open());
    TRY_VOID(part.commit(request.destination));
    return progress;
}

}

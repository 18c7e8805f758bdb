/*
 * Unpacks zip, tar.xz, tar.gz and 7z archives through libarchive, and single gzip files through
 * zlib, into a folder that already exists; it also removes folder trees. Both unpackers write
 * through Tree, which reaches each target folder step by step from the destination's descriptor,
 * and both check the byte cap and cancellation before each block is written. A zip is walked by
 * checked_zip_headers before libarchive reads it, and the positions that walk yields decide which
 * entries may be written. A failed or cancelled unpack leaves what it has written so far, as
 * nothing here calls remove_tree.
 */
#include "src/services/archive_extract.hpp"

#include "framework/json/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/new_file.hpp"
#include "platform/regular_file.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

using platform::Fd;

std::string join(std::vector<std::string> const& components, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += '/';
        out += components[i];
    }
    return out;
}

// Descends from the destination one real folder at a time, creating what is missing.
// O_NOFOLLOW on every step: a link in the way is an error, never a way out.
class Tree {
public:
    // The destination has to exist: unlike the folders below it, it is not created here.
    // O_NOFOLLOW applies to the last component of root only.
    static Result<Tree> open(fs::path const& root)
    {
        Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return std::unexpected(from_errno(root.string(), errno));
        return Tree(root, std::move(fd));
    }

    // Opens the folder named by the first count components and hands its descriptor to the caller.
    // A count of 0 gives the destination itself, which is the case for a file at the top level.
    Result<Fd> folder(std::vector<std::string> const& components, std::size_t count)
    {
        // A duplicate, so that the walk can replace current at each step while m_root stays open
        // for the next entry.
        Fd current(::dup(m_root.get()));
        if (!current)
            return std::unexpected(from_errno("dup", errno));
        for (std::size_t i = 0; i < count; ++i) {
            auto const& name = components[i];
            int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                // EEXIST is no failure: something else may have created the name since the openat
                // above. The second openat then decides whether it is a real folder.
                if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                    return std::unexpected(from_errno(path_of(components, i + 1), errno));
                fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0)
                return std::unexpected(from_errno(path_of(components, i + 1), errno));
            current = Fd(fd);
        }
        return current;
    }

    // components must not be empty, because the last one is split off as the file name. For a, b,
    // c.txt the folder a/b is opened with a count of 2 and c.txt is created inside it.
    Result<Fd> create_file(std::vector<std::string> const& components)
    {
        auto parent = TRY(folder(components, components.size() - 1));
        return platform::create_new_file_at(parent.get(), components.back(), 0644, path_of(components, components.size()));
    }

    std::string path_of(std::vector<std::string> const& components, std::size_t count) const
    {
        return (m_path / join(components, count)).string();
    }

private:
    Tree(fs::path path, Fd root)
        : m_path(std::move(path))
        , m_root(std::move(root))
    {
    }
    fs::path m_path;
    Fd m_root;
};

// Loops because write may take fewer bytes than it is given; done counts what has been accepted so
// far.
Result<void> write_all(int fd, char const* data, std::size_t size, std::string const& path)
{
    for (std::size_t done = 0; done < size;) {
        auto const n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A used-up quota is reported like a full disk, with only the file's own name in the text.
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT))
            return make_error(Code::io, fmt::format("not enough disk space to unpack the archive ({}: {})",
                fs::path(path).filename().string(), std::strerror(errno)));
        if (n < 0)
            return std::unexpected(from_errno(path, errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Error bytes_cap_error(UnpackLimits const& limits)
{
    return Error { Code::io, fmt::format("archive unpacks to more than {} bytes", limits.max_bytes) };
}

// An empty is_cancelled means that the work cannot be cancelled. The unpackers ask once per block,
// and unpack_archive also once per entry, so a long file does not delay the answer until its end.
Result<void> unless_cancelled(UnpackLimits const& limits)
{
    if (limits.is_cancelled && limits.is_cancelled())
        return make_error(Code::cancelled, std::string(limits.cancelled_text));
    return {};
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive's text may be null or empty; fallback keeps the error from having no message.
Error archive_failure(archive* reader, std::string_view fallback)
{
    char const* text = archive_error_string(reader);
    return Error { Code::io, text && *text ? std::string(text) : std::string(fallback) };
}

// Put together byte by byte, so neither the alignment of p nor the byte order of the machine
// matters: 34 12 gives 0x1234.
std::uint16_t le16(unsigned char const* p)
{
    return std::uint16_t(p[0] | (p[1] << 8));
}

std::uint32_t le32(unsigned char const* p)
{
    return std::uint32_t(le16(p)) | (std::uint32_t(le16(p + 2)) << 16);
}

std::uint64_t le64(unsigned char const* p)
{
    return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32);
}

// Exact reads at an offset; a short read is a damaged archive.
class At {
public:
    explicit At(int fd)
        : m_fd(fd)
    {
    }

    // False means that the file ended before size bytes were read; an error is kept for a failing
    // system call. pread leaves the descriptor's own position alone, which matters because
    // libarchive later reads the same descriptor from where it stands.
    Result<bool> read(std::uint64_t offset, void* into, std::size_t size) const
    {
        auto* out = static_cast<char*>(into);
        for (std::size_t done = 0; done < size;) {
            auto const n = ::pread(m_fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(from_errno("pread", errno));
            if (n == 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The callers take size from 16-bit header fields, so the buffer stays below 64 KiB whatever
    // the archive declares.
    Result<std::optional<std::string>> text(std::uint64_t offset, std::size_t size) const
    {
        std::string out(size, '\0');
        if (!TRY(read(offset, out.data(), size)))
            return std::nullopt;
        return out;
    }

private:
    int m_fd;
};

// The payload of the first extra field with this id, if any.
std::optional<std::string_view> extra_field(std::string_view extra, std::uint16_t id)
{
    // Each field is a 2-byte id, a 2-byte payload size and the payload: 01 00 08 00 is followed by
    // 8 bytes, and the next field starts 12 bytes on. A size that runs past the end stops the
    // search as if the id were absent.
    while (extra.size() >= 4) {
        auto const* p = reinterpret_cast<unsigned char const*>(extra.data());
        auto const size = std::size_t(le16(p + 2));
        if (4 + size > extra.size())
            return std::nullopt;
        if (le16(p) == id)
            return extra.substr(4, size);
        extra.remove_prefix(4 + size);
    }
    return std::nullopt;
}

std::string shown_name(std::string_view name)
{
    constexpr std::size_t shown = 200;
    // The cut comes before the conversion, since it may fall inside a multi-byte character;
    // converting afterwards still gives valid UTF-8.
    auto text = json::to_valid_utf8(name.substr(0, shown));
    if (name.size() > shown)
        text += "...";
    return text;
}

// libarchive's seekable zip reader walks the central directory but takes each entry's
// name from the local header in front of its data; a local header that names another
// file than the directory does (what every listing shows) would install under the forged
// name. So the directory is walked here first, every entry's local header is read and an
// archive whose two names of one entry differ is refused before anything is written. The
// walk finds the directory as libarchive does (the last end record in the final 16 KiB,
// offsets corrected by bytes prepended to the archive) and yields where each checked
// local header ends: libarchive stands exactly there after reading a header, so an entry
// it reads from any other place is refused too, should the two walks ever part.
// An archive this walk cannot follow yields nothing: libarchive then fails with its own
// text, or every entry it would write is refused.
Result<std::unordered_set<std::uint64_t>> checked_zip_headers(int fd, UnpackLimits const& limits)
{
    constexpr std::uint16_t unicode_path_id = 0x7075;
    constexpr std::uint16_t zip64_id = 0x0001;
    constexpr std::uint16_t utf8_name_flag = 0x0800;
    std::unordered_set<std::uint64_t> checked;
    At const at(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(from_errno("fstat", errno));
    auto const size = static_cast<std::uint64_t>(info.st_size);
    // 22 bytes is an end record without a comment, the smallest zip there can be.
    if (size < 22)
        return checked;
    auto const tail_size = std::min<std::uint64_t>(size, 16 * 1024);
    auto const tail_start = size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    if (!TRY(at.read(tail_start, tail.data(), tail.size())))
        return checked;
    std::optional<std::size_t> end_record;
    // Runs backwards from the last place where a whole 22-byte record fits, so the reads up to end
    // + 21 below stay inside tail. With a tail of exactly 22 bytes, i starts at 1 and only offset
    // 0 is tried.
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (std::memcmp(tail.data() + i, "PK\5\6", 4) == 0) {
            end_record = i;
            break;
        }
    }
    if (!end_record)
        return checked;
    auto const* end = tail.data() + *end_record;
    auto const end_offset = tail_start + *end_record;
    // declared is the directory offset the archive states; start is where the search for the
    // directory really begins. They differ when bytes stand in front of the archive.
    std::optional<std::uint64_t> declared;
    std::uint64_t start = 0;
    auto const directory_size = std::uint64_t(le32(end + 12));
    // Only an archive in one volume is followed: both disk numbers are 0 and the entry count of
    // this disk equals the total.
    if (le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 8) == le16(end + 10)
        && le32(end + 16) + directory_size <= end_offset) {
        declared = le32(end + 16);
        start = end_offset - directory_size;
    }
    // The 64-bit locator takes the 20 bytes just before the end record. If it leads to a usable
    // 64-bit end record, that record's offset replaces the one taken above.
    if (*end_record >= 20 && std::memcmp(end - 20, "PK\6\7", 4) == 0) {
        auto const* locator = end - 20;
        unsigned char record[56];
        // The size stored in the 64-bit record leaves out its first 12 bytes, hence the + 12
        // before it is compared with the full 56.
        if (le32(locator + 4) == 0 && le32(locator + 16) == 1
            && TRY(at.read(le64(locator + 8), record, sizeof record)) && le64(record + 4) + 12 >= 56
            && le64(record + 4) + 12 <= 16384 && le32(record + 16) == 0 && le32(record + 20) == 0
            && le64(record + 24) == le64(record + 32)) {
            declared = le64(record + 48);
            start = *declared;
        }
    }
    if (!declared)
        return checked;
    // Forward to the first directory record, past any bytes in between.
    std::optional<std::uint64_t> found;
    std::vector<unsigned char> block(64 * 1024);
    // Successive blocks overlap by 3 bytes so that a signature across a border is not missed: one
    // at 65534 does not fit in the first block of 65536 but is found at index 1 of the next, which
    // starts at 65533. The range takes in the end record's own signature, so an empty directory is
    // found as well.
    for (auto offset = start; !found && offset + 4 <= end_offset + 4; offset += block.size() - 3) {
        auto const count = std::min<std::uint64_t>(block.size(), end_offset + 4 - offset);
        if (!TRY(at.read(offset, block.data(), count)))
            return checked;
        for (std::size_t i = 0; i + 4 <= count; ++i) {
            auto const* p = block.data() + i;
            if (p[0] == 'P' && p[1] == 'K'
                && ((p[2] == 1 && p[3] == 2) || (p[2] == 5 && p[3] == 6) || (p[2] == 6 && p[3] == 6))) {
                found = offset + i;
                break;
            }
        }
        if (count < block.size())
            break;
    }
    if (!found || *found < *declared)
        return checked;
    // With 1000 bytes in front of an archive whose directory is declared at 5000 and is 300 bytes
    // long, the end record stands at 6300, the search starts at 6000 and the correction is 1000.
    // The check above keeps this subtraction from wrapping below zero.
    auto const correction = *found - *declared;

    std::uint64_t entries = 0;
    // The loop is left only by a return. When the directory ends or cannot be followed further,
    // the headers checked so far are the result; when two names differ, the whole archive is
    // refused.
    for (auto offset = *found;;) {
        unsigned char header[46];
        // The end record (or its 64-bit form) ends the directory; anything else is left to libarchive.
        if (!TRY(at.read(offset, header, 4)) || std::memcmp(header, "PK\1\2", 4) != 0)
            return checked;
        if (!TRY(at.read(offset, header, sizeof header)))
            return checked;
        // The same cap as in unpack_archive, applied here before anything is written; it also
        // bounds the size of checked.
        if (++entries > limits.max_entries)
            return make_error(Code::io, fmt::format("archive has more than {} entries", limits.max_entries));
        auto const name_size = le16(header + 28);
        auto const extra_size = le16(header + 30);
        auto const name = TRY(at.text(offset + 46, name_size));
        auto const extra = TRY(at.text(offset + 46 + name_size, extra_size));
        if (!name || !extra)
            return checked;
        std::uint64_t local = le32(header + 42) + correction;
        if (local == 0xFFFF'FFFF) {
            if (auto const zip64 = extra_field(*extra, zip64_id)) {
                // The 64-bit extra field holds only those values whose 32-bit field is filled with
                // ones, in a fixed order: uncompressed size, compressed size, local offset. With
                // both sizes present the offset starts at byte 16, so the payload must have at
                // least 24 bytes.
                std::size_t skip = 0;
                skip += le32(header + 24) == 0xFFFF'FFFF ? 8 : 0;
                skip += le32(header + 20) == 0xFFFF'FFFF ? 8 : 0;
                if (zip64->size() >= skip + 8)
                    local = le64(reinterpret_cast<unsigned char const*>(zip64->data()) + skip);
            }
        }
        unsigned char local_header[30];
        // An entry without a readable local header is passed over, not reported. Its position
        // stays out of checked, so unpack_archive will not write it.
        if (!TRY(at.read(local, local_header, sizeof local_header)) || std::memcmp(local_header, "PK\3\4", 4) != 0) {
            offset += 46 + name_size + extra_size + le16(header + 32);
            continue;
        }
        auto const local_name_size = le16(local_header + 26);
        auto const local_extra_size = le16(local_header + 28);
        auto const local_name = TRY(at.text(local + 30, local_name_size));
        auto const local_extra = TRY(at.text(local + 30 + local_name_size, local_extra_size));
        if (!local_name || !local_extra)
            return checked;
        // Equal name bytes are not enough: the UTF-8 flag changes how they are decoded, and the
        // Unicode path field can replace them. A field that is absent from both headers counts as
        // equal.
        bool const same = *local_name == *name
            && (le16(local_header + 6) & utf8_name_flag) == (le16(header + 8) & utf8_name_flag)
            && extra_field(*local_extra, unicode_path_id) == extra_field(*extra, unicode_path_id);
        if (!same) {
            auto const forged = extra_field(*local_extra, unicode_path_id);
            // The payload of the Unicode path field starts with a version byte and a 4-byte
            // checksum; the name follows after those 5 bytes.
            auto const shown = forged && forged->size() > 5 ? forged->substr(5) : std::string_view(*local_name);
            return make_error(Code::io,
                fmt::format("zip entry `{}` is named `{}` in its local header", shown_name(*name), shown_name(shown)));
        }
        // This is the position of the entry's data. A local header at 100 with an 8-byte name and
        // no extra fields gives 138.
        checked.insert(local + 30 + local_name_size + local_extra_size);
        offset += 46 + name_size + extra_size + le16(header + 32);
    }
}

bool is_drive_prefix(std::string_view name)
{
    return name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

}

// Resolves a stored name into path components by its text alone, without looking at the disk. Both
// slashes separate, and empty parts and "." vanish: "a//b\..\c" becomes a, c. A name that is
// absolute, or that climbs above its start as "a/../../b" does, gives no value.
std::optional<std::vector<std::string>> entry_components(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\' || is_drive_prefix(name))
        return std::nullopt;
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> components;
    std::size_t start = 0;
    // start may equal the size after a trailing separator; substr then yields an empty part, which
    // is dropped, and the loop ends.
    while (start <= name.size()) {
        auto const end = name.find_first_of("/\\", start);
        auto const part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") {
            if (components.empty())
                return std::nullopt;
            components.pop_back();
        } else if (!part.empty() && part != ".") {
            components.push_back(json::to_valid_utf8(part));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // Names such as "." or "a/.." come down to the destination itself. Callers can therefore rely
    // on at least one component, which Tree::create_file needs.
    if (components.empty())
        return std::nullopt;
    return components;
}

// Entries without usable components, links and special files are skipped without an error, yet
// they count towards max_entries. Passing a limit is an error that ends the whole unpack.
Result<void> unpack_archive(fs::path const& archive_path, ArchiveFormat format, fs::path const& destination,
    UnpackLimits const& limits)
{
    ArchivePtr reader(archive_read_new(), archive_read_free);
    if (!reader)
        return make_error(Code::internal, "archive_read_new failed");
    auto* a = reader.get();
    bool apply_times = false;
    switch (format) {
    case ArchiveFormat::zip:
        // The central directory decides the entries and their order.
        archive_read_support_format_zip_seekable(a);
        break;
    case ArchiveFormat::tar_xz:
        archive_read_support_format_tar(a);
        archive_read_support_filter_xz(a);
        apply_times = true;
        break;
    case ArchiveFormat::tar_gz:
        archive_read_support_format_tar(a);
        archive_read_support_filter_gzip(a);
        apply_times = true;
        break;
    case ArchiveFormat::seven_zip:
        archive_read_support_format_7zip(a);
        break;
    }
    // Opened by us, so that the error is the system's own text; what is at the path may have
    // changed since the download (a FIFO would hold the open).
    auto input = TRY(platform::open_regular_file(archive_path));
    // No value means that the format has no such check; an empty set means that the zip walk found
    // nothing it could confirm, and then no entry passes.
    std::optional<std::unordered_set<std::uint64_t>> zip_headers;
    if (format == ArchiveFormat::zip)
        zip_headers = TRY(checked_zip_headers(input.get(), limits));
    if (archive_read_open_fd(a, input.get(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(archive_failure(a, "cannot read the archive"));

    auto tree = TRY(Tree::open(destination));
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::vector<char> buffer(128 * 1024);
    for (;;) {
        archive_entry* entry = nullptr;
        auto const status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF)
            break;
        // After a warning the entry is still usable, so only a status below ARCHIVE_WARN ends the
        // work.
        if (status < ARCHIVE_WARN)
            return std::unexpected(archive_failure(a, "cannot read the next entry"));
        if (++entries > limits.max_entries)
            return make_error(Code::io, fmt::format("archive has more than {} entries", limits.max_entries));

        TRY_VOID(unless_cancelled(limits));

        // The UTF-8 form is null when the stored name cannot be converted. The raw bytes are used
        // then, and entry_components makes each part valid UTF-8.
        char const* raw = archive_entry_pathname_utf8(entry);
        if (!raw)
            raw = archive_entry_pathname(entry);
        std::string_view const name = raw ? raw : "";
        if (name.size() > limits.max_name_bytes)
            return make_error(Code::io, fmt::format("archive entry name longer than {} bytes", limits.max_name_bytes));
        auto const components = entry_components(name);
        if (!components)
            continue;
        if (components->size() > limits.max_depth)
            return make_error(Code::io, fmt::format("archive entry deeper than {} levels", limits.max_depth));
        auto const type = archive_entry_filetype(entry);
        // Links are not recreated. A hard link is not a file type of its own in libarchive, so it
        // needs its own question.
        if (archive_entry_hardlink(entry) || type == AE_IFLNK)
            continue;
        // Has to come before archive_read_data, which moves the position away from the start of
        // the data.
        if (zip_headers && !zip_headers->contains(static_cast<std::uint64_t>(archive_filter_bytes(a, 0))))
            return make_error(Code::io, fmt::format("zip entry `{}` is not where the central directory places it",
                shown_name(name)));
        // A trailing separator marks a folder even when the entry's type does not say so.
        if (type == AE_IFDIR || name.ends_with('/') || name.ends_with('\\')) {
            TRY(tree.folder(*components, components->size()));
            continue;
        }
        if (type != AE_IFREG)
            continue;

        auto file = TRY(tree.create_file(*components));
        auto const path = tree.path_of(*components, components->size());
        for (;;) {
            auto const n = archive_read_data(a, buffer.data(), buffer.size());
            if (n < 0)
                return std::unexpected(archive_failure(a, "cannot read the entry's data"));
            if (n == 0)
                break;
            bytes += static_cast<std::uint64_t>(n);
            // bytes runs over all entries, and the block that passes the cap is not written. With
            // a cap of 200000 and blocks of 131072, the second block brings the total to 262144
            // and fails while only the first is on disk. A total equal to the cap is accepted.
            if (bytes > limits.max_bytes)
                return std::unexpected(bytes_cap_error(limits));
            TRY_VOID(unless_cancelled(limits));
            TRY_VOID(write_all(file.get(), buffer.data(), static_cast<std::size_t>(n), path));
        }
        // Done after the last write, which would otherwise set the modification time anew. The
        // access time is left alone, and a failure here does not fail the unpack.
        if (apply_times && archive_entry_mtime_is_set(entry)) {
            timespec const times[2] = { { 0, UTIME_OMIT },
                { archive_entry_mtime(entry), static_cast<long>(archive_entry_mtime_nsec(entry)) } };
            (void)::futimens(file.get(), times);
        }
        // Closed by hand because a late write error may show up only in close; release first gives
        // up ownership, so the descriptor is not closed twice.
        if (::close(file.release()) != 0)
            return std::unexpected(from_errno(path, errno));
    }
    return {};
}

// Removes a file, a link or a whole folder tree without recursion; a path that does not exist
// counts as success. For t/a/f it lists t, enters a, removes f, returns to t, removes a, lists t
// again, finds it empty and removes t at the end.
Result<void> remove_tree(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(from_errno(path.string(), errno));
    }
    // lstat does not follow links, so a link to a folder is itself removed here and its target
    // stays.
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(from_errno(path.string(), errno));
        return {};
    }
    Fd current(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current)
        return std::unexpected(from_errno(path.string(), errno));
    // One descriptor for the folder we are in; the way back up is "..", checked against
    // the folder we came from, so that a folder moved meanwhile stops the removal.
    struct Level {
        // The name belongs to the folder that was entered, but device and inode belong to the
        // folder it was entered from, the one ".." must lead back to.
        std::string name;
        dev_t device;
        ino_t inode;
    };
    std::vector<Level> above;
    // Builds the path from the names in above, so above has to match the folder in current
    // whenever this is called.
    auto const failure = [&](std::string_view what, int error_number) {
        std::string where = path.string();
        for (auto const& level : above)
            where += "/" + level.name;
        return std::unexpected(from_errno(fmt::format("{}{}", where, what), error_number));
    };
    for (;;) {
        // Opening "." anew gives the listing its own read position and lets closedir close it
        // while current stays open. A duplicate would share the position with current.
        Fd listing(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* folder = listing ? ::fdopendir(listing.get()) : nullptr;
        if (!folder)
            return failure("", errno);
        listing.release();
        auto const close_folder = [](DIR* open) { ::closedir(open); };
        std::unique_ptr<DIR, decltype(close_folder)> owned(folder, close_folder);
        std::optional<std::string> sub_folder;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        while (auto* entry = ::readdir(folder)) {
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat entry_info {};
            // Without following links, a link to a folder is not taken for a folder and is
            // unlinked like a file.
            if (::fstatat(current.get(), entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(fmt::format("/{}", name), errno);
            if (S_ISDIR(entry_info.st_mode)) {
                sub_folder = std::string(name);
                break;
            }
            if (::unlinkat(current.get(), entry->d_name, 0) != 0)
                return failure(fmt::format("/{}", name), errno);
            errno = 0;
        }
        if (!sub_folder && errno != 0)
            return failure("", errno);
        // The listing is closed before going down, so the number of open descriptors does not grow
        // with the depth of the tree.
        owned.reset();
        if (sub_folder) {
            struct stat here {};
            if (::fstat(current.get(), &here) != 0)
                return failure("", errno);
            Fd next(::openat(current.get(), sub_folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next)
                return failure("/" + *sub_folder, errno);
            above.push_back({ std::move(*sub_folder), here.st_dev, here.st_ino });
            current = std::move(next);
            continue;
        }
        if (above.empty())
            break;
        Fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parent_info {};
        if (!parent || ::fstat(parent.get(), &parent_info) != 0)
            return failure("/..", errno);
        auto const level = std::move(above.back());
        above.pop_back();
        // Compared before the removal: if ".." is no longer the folder recorded on the way down,
        // the name would be removed from some other folder.
        if (parent_info.st_dev != level.device || parent_info.st_ino != level.inode)
            return failure("/" + level.name, ESTALE);
        if (::unlinkat(parent.get(), level.name.c_str(), AT_REMOVEDIR) != 0)
            return failure("/" + level.name, errno);
        current = std::move(parent);
    }
    current.reset();
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(from_errno(path.string(), errno));
    return {};
}

// Unpacks one gzip stream into a file in destination and returns its path. output_name becomes the
// only component as it stands, so it has to be a plain file name.
Result<fs::path> gunzip_file(fs::path const& archive_path, fs::path const& destination, std::string_view output_name,
    UnpackLimits const& limits)
{
    auto input = TRY(platform::open_regular_file(archive_path));
    auto tree = TRY(Tree::open(destination));
    std::vector<std::string> const components { std::string(output_name) };
    auto output = TRY(tree.create_file(components));
    auto const path = destination / output_name;

    z_stream stream {};
    // 16 + window bits: a gzip header and trailer, not a bare zlib stream.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return make_error(Code::internal, "inflateInit2 failed");
    // Set up only once inflateInit2 has succeeded; from here on each return path frees zlib's
    // state.
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);
    std::vector<unsigned char> in(64 * 1024), out(128 * 1024);
    std::uint64_t bytes = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        auto const n = ::read(input.get(), in.data(), in.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(from_errno(archive_path.string(), errno));
        // The input ended before the gzip trailer was reached: a truncated file, or an empty one.
        if (n == 0)
            return make_error(Code::io, "gzip: unexpected end of file");
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(n);
        // One block of input can fill the output buffer many times, so inflate runs until the
        // block is used up or the stream ends.
        while (stream.avail_in > 0 && status != Z_STREAM_END) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, so it is not treated as damaged
            // data.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                return make_error(Code::io, fmt::format("gzip: {}", stream.msg ? stream.msg : zError(status)));
            auto const produced = out.size() - stream.avail_out;
            bytes += produced;
            if (bytes > limits.max_bytes)
                return std::unexpected(bytes_cap_error(limits));
            TRY_VOID(unless_cancelled(limits));
            TRY_VOID(write_all(output.get(), reinterpret_cast<char const*>(out.data()), produced, path.string()));
            if (status == Z_BUF_ERROR && produced == 0)
                break;
        }
    }
    if (::close(output.release()) != 0)
        return std::unexpected(from_errno(path.string(), errno));
    return path;
}

}

#include "platform/loader_check.hpp"

#include "platform/console_text.hpp"
#include "platform/elf.hpp"
#include "platform/fd.hpp"
#include "platform/lines.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace ombrix::platform {

namespace {

// follow: O_NOFOLLOW or 0; our own image is named by the link /proc/self/exe.
Result<std::optional<std::string>> loader_of(std::filesystem::path const& program, std::string_view shown, int follow = O_NOFOLLOW)
{
    Fd fd(::open(program.c_str(), O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::unexpected(from_errno(fmt::format("open {}", shown), errno));
    return program_loader(fd.get(), shown);
}

bool same_file(std::string const& one, std::string const& other)
{
    struct stat a {};
    struct stat b {};
    return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string first_line(std::string_view text)
{
    auto const decoded = decode_console_bytes(text);
    auto const lines = split_lines(decoded, BlankLines::drop);
    return lines.empty() ? std::string() : std::string(lines.front());
}

}

Result<void> check_loader_resolves(std::filesystem::path const& program, std::string_view shown, std::chrono::milliseconds limit)
{
    auto const loader = TRY(loader_of(program, shown));
    if (!loader)
        return {};
    // Only the loader we run with is the system's: another one named in a program is a program
    // of someone's choosing, and its list mode would be whatever that program does.
    auto const ours = TRY(loader_of("/proc/self/exe", "this program", 0));
    if (!ours || !same_file(*loader, *ours))
        return make_error(Code::invalid_argument,
            fmt::format("{} names the loader {}, not this system's {}", shown, *loader, ours.value_or("(none)")));
    SpawnOptions const options {
        .program = *ours,
        .args = { "--list", program.string() },
        .time_limit = limit,
        .form = SpawnOptions::Form::bytes,
        .lifetime = SpawnOptions::Lifetime::tied,
        .sandbox = SpawnOptions::Sandbox {},
    };
    auto const listed = TRY(run_to_completion(options));
    // A symbol version not found is a complaint the loader lists and goes on: its status
    // alone would pass it.
    auto const complaint = first_line(listed.err);
    if (listed.status.success() && complaint.empty())
        return {};
    if (complaint.empty())
        return make_error(Code::invalid_argument, fmt::format("the loader cannot start {} ({})", shown, listed.status.text()));
    return make_error(Code::invalid_argument, fmt::format("the loader cannot start {}: {}", shown, complaint));
}

}

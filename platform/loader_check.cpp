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

// A complaint is a line the loader writes and goes on (a symbol version not found, an
// undefined symbol): its status alone would pass it.
Result<void> answered(Output const& listed, std::string_view shown)
{
    auto const complaint = first_line(listed.err);
    if (listed.status.success() && complaint.empty())
        return {};
    if (complaint.empty())
        return make_error(Code::invalid_argument, fmt::format("the loader cannot start {} ({})", shown, listed.status.text()));
    return make_error(Code::invalid_argument, fmt::format("the loader cannot start {}: {}", shown, complaint));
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
    TRY_VOID(answered(TRY(run_to_completion(options)), shown));
    // The list mode binds no symbol: a library of the right name and of an earlier release,
    // without a symbol the program takes from it (one with no version to say so), passes it
    // and the start ends with "undefined symbol". The loader's trace with every binding made
    // now names those; like the list it runs nothing of the program or its libraries. The
    // variables are set by env inside the sandbox: the sandbox's own tool, a program of the
    // loader too, would take them for itself.
    SpawnOptions bound = options;
    bound.program = "/usr/bin/env";
    bound.args = { "LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes", "LD_BIND_NOW=yes", *ours, program.string() };
    return answered(TRY(run_to_completion(bound)), shown);
}

}

#include "platform/elf.hpp"

#include "platform/fd.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <type_traits>
#include <variant>
#include <unistd.h>
#include <vector>

namespace ombrix::platform {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t this_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t this_machine = EM_AARCH64;
#else
#error "no ELF machine is named for this architecture"
#endif
constexpr unsigned char this_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char this_data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using ProgramHeader = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
using Dynamic = std::conditional_t<sizeof(void*) == 8, Elf64_Dyn, Elf32_Dyn>;

// What the kernel reads of a file to choose how to run it, a "#!" line included.
constexpr std::size_t exec_head_size = 256;

constexpr std::string_view too_deep = "a script whose interpreters nest deeper than Linux follows";

std::string_view machine_name(std::uint16_t machine)
{
    switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_386: return "x86";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    default: return {};
    }
}

std::uint16_t read16(char const* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The systems whose programs Linux runs: those of no particular system, and its own.
bool is_linux_abi(unsigned char abi) { return abi == ELFOSABI_SYSV || abi == ELFOSABI_GNU; }

std::string system_name(unsigned char abi)
{
    switch (abi) {
    case ELFOSABI_NETBSD: return "NetBSD";
    case ELFOSABI_SOLARIS: return "Solaris";
    case ELFOSABI_FREEBSD: return "FreeBSD";
    case ELFOSABI_OPENBSD: return "OpenBSD";
    default: return fmt::format("another system (ABI {})", abi);
    }
}

std::string refusal_text(std::string_view what)
{
    return fmt::format("not a program for this machine ({} Linux): {}", machine_name(this_machine), what);
}

// What a file is instead of a program of ours, or nothing when it is one.
using Verdict = std::optional<std::string>;

Verdict header_verdict(std::string_view bytes)
{
    if (bytes.starts_with("MZ"))
        return "a Windows program";
    if (!bytes.starts_with(ELFMAG))
        return "no ELF header";
    // e_type and e_machine sit at the same offsets in both classes.
    if (bytes.size() < EI_NIDENT + 4 || bytes[EI_CLASS] == ELFCLASSNONE)
        return "a cut ELF header";
    if (static_cast<unsigned char>(bytes[EI_CLASS]) != this_class)
        return bytes[EI_CLASS] == ELFCLASS32 ? "a 32-bit ELF file" : "an ELF file of an unknown class";
    if (static_cast<unsigned char>(bytes[EI_DATA]) != this_data)
        return "an ELF file of the other byte order";
    // Linux loads an ELF of its machine whatever system it names; another's program finds
    // neither its loader nor its system calls here.
    if (auto const abi = static_cast<unsigned char>(bytes[EI_OSABI]); !is_linux_abi(abi))
        return fmt::format("an ELF file for {}", system_name(abi));
    auto const type = read16(bytes.data() + EI_NIDENT);
    if (type != ET_EXEC && type != ET_DYN)
        return "an ELF file that is not an executable";
    auto const machine = read16(bytes.data() + EI_NIDENT + 2);
    if (machine != this_machine) {
        auto const name = machine_name(machine);
        return name.empty() ? fmt::format("an ELF file for machine {}", machine) : fmt::format("an ELF file for {}", name);
    }
    return std::nullopt;
}

// Up to size bytes at offset; fewer where the file ends before.
Result<std::size_t> read_at(int fd, void* into, std::size_t size, std::uint64_t offset, std::string_view shown_name)
{
    auto* out = static_cast<char*>(into);
    std::size_t got = 0;
    while (got < size) {
        auto const n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(from_errno(fmt::format("read {}", shown_name), errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<bool> read_exactly(int fd, void* into, std::size_t size, std::uint64_t offset, std::string_view shown_name)
{
    return TRY(read_at(fd, into, size, offset, shown_name)) == size;
}

// The program headers of an ELF file the kernel maps, read as it reads them: each segment it
// maps from the file must be in the file (an interrupted download maps pages it does not have).
Result<std::variant<std::vector<ProgramHeader>, std::string>> mapped_headers(int fd, std::string_view head, std::string_view shown_name)
{
    using Out = std::variant<std::vector<ProgramHeader>, std::string>;
    if (auto verdict = header_verdict(head))
        return Out(std::move(*verdict));
    if (head.size() < sizeof(Header))
        return Out(std::string("a cut ELF header"));
    Header header {};
    std::memcpy(&header, head.data(), sizeof header);
    constexpr std::size_t headers_limit = 65536;
    if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0
        || std::size_t(header.e_phnum) * sizeof(ProgramHeader) > headers_limit)
        return Out(std::string("an ELF file whose program headers Linux does not read"));
    std::vector<ProgramHeader> headers(header.e_phnum);
    if (!TRY(read_exactly(fd, headers.data(), headers.size() * sizeof(ProgramHeader), header.e_phoff, shown_name)))
        return Out(std::string("an ELF file whose program headers Linux does not read"));
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(from_errno(fmt::format("stat {}", shown_name), errno));
    auto const size = static_cast<std::uint64_t>(info.st_size);
    for (auto const& entry : headers) {
        if (entry.p_type == PT_LOAD && (entry.p_offset > size || entry.p_filesz > size - entry.p_offset))
            return Out(std::string("an ELF file cut short"));
    }
    return Out(std::move(headers));
}

std::vector<std::string> name_parts(std::string_view path)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        auto const end = std::min(path.find('/', at), path.size());
        if (end > at)
            parts.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Whether the kernel, resolving the name, passes through a proc file system: /proc itself,
// and every link into it (/dev/fd/N, /dev/stdin, a link of anyone's to /proc/self/fd/0). The
// links are followed here one by one, so the walk stops at the mount, before a link of
// /proc's own would hand over what our process holds.
bool reached_through_proc(std::string_view path)
{
    constexpr int links_limit = 40;
    auto pending = name_parts(path);
    std::ranges::reverse(pending);
    std::string at;
    int links = 0;
    while (!pending.empty()) {
        auto part = std::move(pending.back());
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            at.resize(std::min(at.rfind('/'), at.size()));
            continue;
        }
        auto next = at + "/" + part;
        struct stat info {};
        // Nothing there: the start finds nothing either, and the open says so.
        if (::lstat(next.c_str(), &info) != 0)
            return false;
        if (S_ISLNK(info.st_mode)) {
            std::string target(PATH_MAX, '\0');
            auto const length = ::readlink(next.c_str(), target.data(), target.size());
            if (length < 0 || ++links > links_limit)
                return false;
            target.resize(static_cast<std::size_t>(length));
            if (target.starts_with('/'))
                at.clear();
            auto parts = name_parts(target);
            pending.insert(pending.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
            continue;
        }
        struct statfs mounted {};
        if (::statfs(next.c_str(), &mounted) == 0 && mounted.f_type == PROC_SUPER_MAGIC)
            return true;
        at = std::move(next);
    }
    return false;
}

// A name the start takes for the same file as we do: a relative one is taken from the start's
// folder, one through /proc from the starting process (ours here; the child, or inside the
// sandbox the helper in a /proc of its own, at a start), and /dev/fd/N is what that process
// holds at N.
bool names_fixed_file(std::string_view path)
{
    return path.starts_with('/') && !reached_through_proc(path);
}

constexpr std::string_view no_fixed_file = "names no fixed file (a relative name, or one reached through /proc)";

// The loader a program names, opened as the kernel opens it (links followed): an ELF file of
// this machine that it maps, whatever its type; a script is not followed there.
Result<Verdict> loader_verdict(std::string const& loader)
{
    auto const which = [&](std::string_view what) { return Verdict(fmt::format("a program for the loader {}, which {}", loader, what)); };
    if (!names_fixed_file(loader))
        return which(no_fixed_file);
    Fd file(::open(loader.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return errno == ENOENT || errno == ENOTDIR ? which("this system does not have") : which("is not executable here");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(loader.c_str(), X_OK) != 0)
        return which("is not executable here");
    char head[sizeof(Header)];
    auto const got = TRY(read_at(file.get(), head, sizeof head, 0, loader));
    std::string_view const bytes(head, got);
    if (!bytes.starts_with(ELFMAG))
        return which("is no ELF file");
    auto mapped = TRY(mapped_headers(file.get(), bytes, loader));
    if (auto const* verdict = std::get_if<std::string>(&mapped))
        return which("is " + *verdict);
    return Verdict();
}

// The name in a loader entry, as the kernel takes it: only with its NUL as the entry's last
// byte; none when it is not so.
Result<std::optional<std::string>> loader_named(int fd, ProgramHeader const& interp, std::string_view shown_name)
{
    if (interp.p_filesz < 2 || interp.p_filesz > PATH_MAX)
        return std::optional<std::string>();
    std::string loader(interp.p_filesz, '\0');
    if (!TRY(read_exactly(fd, loader.data(), loader.size(), interp.p_offset, shown_name)) || loader.back() != '\0')
        return std::optional<std::string>();
    loader.resize(loader.find('\0'));
    if (loader.empty())
        return std::optional<std::string>();
    return std::optional(std::move(loader));
}

// The program headers the kernel reads, the loader a program names (which must be here: a
// build for another C library's loader never starts), and for a position-independent file
// whether it is a program at all: an executable names a loader or carries the PIE flag,
// while a library's entry is no start (libz, run, dies at once). A library that names a
// loader only to print its own banner, as the C library does, still has its soname.
Result<Verdict> elf_verdict(int fd, std::string_view head, std::string_view shown_name)
{
    auto mapped = TRY(mapped_headers(fd, head, shown_name));
    if (auto* verdict = std::get_if<std::string>(&mapped))
        return Verdict(std::move(*verdict));
    auto const& headers = std::get<std::vector<ProgramHeader>>(mapped);
    Header header {};
    std::memcpy(&header, head.data(), sizeof header);

    auto const find = [&](std::uint32_t type) {
        auto const found = std::ranges::find(headers, type, &ProgramHeader::p_type);
        return found == headers.end() ? nullptr : &*found;
    };
    auto const* interp = find(PT_INTERP);
    if (header.e_type == ET_DYN) {
        bool pie = false;
        bool soname = false;
        if (auto const* dynamic = find(PT_DYNAMIC)) {
            constexpr std::size_t most = 4096;
            std::vector<Dynamic> entries(std::min<std::size_t>(dynamic->p_filesz / sizeof(Dynamic), most));
            auto const got = TRY(read_at(fd, entries.data(), entries.size() * sizeof(Dynamic), dynamic->p_offset, shown_name));
            entries.resize(got / sizeof(Dynamic));
            for (auto const& entry : entries) {
                if (entry.d_tag == DT_NULL)
                    break;
                if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE))
                    pie = true;
                if (entry.d_tag == DT_SONAME)
                    soname = true;
            }
        }
        if (!pie && (!interp || soname))
            return Verdict("a shared library");
    }
    if (!interp)
        return Verdict();
    auto const loader = TRY(loader_named(fd, *interp, shown_name));
    if (!loader)
        return Verdict("a program naming no usable loader");
    return loader_verdict(*loader);
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The interpreter a "#!" line names, read as the kernel reads it: the line ends at its
// newline or the end of what is read, the name at a space, a tab or a NUL. None when the
// name runs past what the kernel reads.
std::optional<std::string> interpreter_of(std::string_view head)
{
    auto line = head.substr(2);
    if (auto const end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
    } else if (head.size() == exec_head_size) {
        // The kernel keeps the last byte of its buffer as the end: the name must stop before.
        line = line.substr(0, line.size() - 1);
        auto const start = std::ranges::find_if_not(line, space_or_tab);
        if (start != line.end() && std::find_if(start, line.end(), [](char c) { return space_or_tab(c) || c == '\0'; }) == line.end())
            return std::nullopt;
    }
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return std::string(line.substr(0, line.find_first_of(std::string_view(" \t\0", 3))));
}

Result<Verdict> verdict_of(int fd, std::string_view shown_name, int depth);

Result<Verdict> script_verdict(std::string_view head, int depth)
{
    if (depth >= script_depth_limit)
        return Verdict(std::string(too_deep));
    auto const interpreter = interpreter_of(head);
    if (!interpreter)
        return Verdict("a script whose interpreter line is longer than Linux reads");
    if (interpreter->empty())
        return Verdict("a script naming no interpreter");
    auto const which = [&](std::string_view what) { return Verdict(fmt::format("a script for the interpreter {}, which {}", *interpreter, what)); };
    if (!names_fixed_file(*interpreter))
        return which(no_fixed_file);
    // As the kernel opens it: links followed.
    Fd file(::open(interpreter->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return errno == ENOENT || errno == ENOTDIR ? which("this system does not have") : which("is not executable here");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(interpreter->c_str(), X_OK) != 0)
        return which("is not executable here");
    auto inner = TRY(verdict_of(file.get(), *interpreter, depth + 1));
    if (!inner || *inner == too_deep)
        return inner;
    return which("is " + *inner);
}

Result<Verdict> verdict_of(int fd, std::string_view shown_name, int depth)
{
    char head[exec_head_size];
    auto const got = TRY(read_at(fd, head, sizeof head, 0, shown_name));
    std::string_view const bytes(head, got);
    if (bytes.starts_with("#!"))
        return script_verdict(bytes, depth);
    return elf_verdict(fd, bytes, shown_name);
}

}

std::string_view elf_machine_name()
{
    return machine_name(this_machine);
}

Result<void> check_elf_header(std::span<char const> head)
{
    if (auto verdict = header_verdict(std::string_view(head.data(), head.size())))
        return make_error(Code::invalid_argument, refusal_text(*verdict));
    return {};
}

Result<void> check_runs_here(int fd, std::string_view shown_name)
{
    auto const verdict = TRY(verdict_of(fd, shown_name, 0));
    if (verdict)
        return make_error(Code::invalid_argument, fmt::format("{} is {}", shown_name, refusal_text(*verdict)));
    return {};
}

Result<void> check_runs_here(std::filesystem::path const& file)
{
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::unexpected(from_errno(file.string(), errno));
    return check_runs_here(fd.get(), file.string());
}

}

namespace ombrix::platform {

Result<std::optional<std::string>> program_loader(int fd, std::string_view shown_name)
{
    TRY_VOID(check_runs_here(fd, shown_name));
    char head[exec_head_size];
    auto const got = TRY(read_at(fd, head, sizeof head, 0, shown_name));
    std::string_view const bytes(head, got);
    if (bytes.starts_with("#!"))
        return make_error(Code::invalid_argument, fmt::format("{} is a script, not a program of its own", shown_name));
    auto mapped = TRY(mapped_headers(fd, bytes, shown_name));
    auto const& headers = std::get<std::vector<ProgramHeader>>(mapped);
    auto const interp = std::ranges::find(headers, std::uint32_t(PT_INTERP), &ProgramHeader::p_type);
    if (interp == headers.end())
        return std::optional<std::string>();
    return loader_named(fd, *interp, shown_name);
}

}

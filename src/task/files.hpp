#pragma once
// The files a parsed command touches, each resolved once to what it stands for on the disk
// now: the only step before a start that looks at the file system.

#include "src/records/task_records.hpp"
#include "src/task/command.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ombrix::task {

enum class Access { read, write, may_write };
// Devices, FIFOs and sockets take any number of readers and writers and are never bound.
enum class FileKind { regular, folder, missing, special };

struct File {
    // The name as the command (or the list it was read from) gives it.
    std::string text;
    std::filesystem::path path;
    // Links resolved in the part of the path that exists, as opening it would.
    std::string resolved;
    std::optional<std::pair<dev_t, ino_t>> identity;
    FileKind kind = FileKind::missing;
    Access access = Access::read;
    // The word or option it came from ("-i", "output", "-hls_segment_filename", a list's name).
    std::string source;
    // Its "%" conversions are the clock's (-strftime 1): any characters.
    bool clock = false;
    // The output word's own file, named without a pattern: a run that exits 0 made or changed it.
    bool declared = false;
};

struct Files {
    std::vector<File> files;
    // The folder the child runs in, which every relative name was taken from.
    std::optional<std::string> cwd;
    // The command's options that write under names its inputs give (Command::input_named_writes).
    std::vector<std::string> input_named_writes;
};

// The regular files a process and its descendants hold open for writing, as the kernel shows
// them (/proc/<pid>/fd): what a running task writes beyond its words.
std::vector<File> files_open_for_writing(pid_t root);

// One file as it stands now.
File resolve_file(std::string text, std::filesystem::path path, Access access, std::string source);

// The folder the child runs in, which every relative name of the command is taken from: the
// trimmed output path's folder (only "/" separates), or the path itself when it ends in "/";
// none for a bare name, a root or a URL. A folder that is not there is an error naming it,
// unless FFmpeg makes it (a "%" conversion in it: the nearest one there) or it is the default
// download folder (made); so is a path that names something else than a folder.
Result<std::optional<std::string>> working_folder(records::MediaTaskRequest const& task);

// Reads: each input and everything between FFmpeg's separators in it, filter graphs and
// scripts, the members of a concat list or playlist (by its format or its first bytes),
// the names an input pattern or glob matches. Writes: each output's files, the files options
// name, the companions FFmpeg makes beside an output by default. May write: every other
// option value, the page's output path, names in filter graphs.
Files resolve(Command const& command, records::MediaTaskRequest const& task, std::optional<std::string> cwd);

}

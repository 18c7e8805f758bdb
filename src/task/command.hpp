#pragma once
// A task's words read once, as FFmpeg groups them: options gather until "-i" or an output word
// closes the group they belong to. Every later step (the files, the check, the environment)
// takes this value and never walks the words again.

#include <optional>
#include <string>
#include <vector>

namespace ombrix::task {

struct Option {
    // As written, stream specifier included ("-f:v").
    std::string name;
    std::string value;
};

struct Group {
    // The value of "-i", or the output word.
    std::string word;
    // The format FFmpeg reads or writes the word by, lower case ("-f:v CONCAT" is "concat"; a
    // fifo hands on its own format); "" when FFmpeg guesses it.
    std::string format;
    // The options of this group, in order.
    std::vector<Option> options;
    // The files the word itself names: an output's it writes (output_files), an input's it
    // reads (input_files).
    std::vector<std::string> files;
    // The files its options name for writing (-hls_segment_filename, -passlogfile, ...).
    std::vector<std::string> option_files;
    // The names among files and option_files that the clock makes (-strftime 1).
    std::vector<std::string> clock_files;
};

// A file an option names, with the option.
struct OptionFile {
    std::string option;
    std::string file;
};

struct Command {
    std::vector<Group> inputs;
    std::vector<Group> outputs;
    // Options after the last output: FFmpeg ignores them for a file, but a global one still acts.
    std::vector<Option> trailing;
    // Filter graphs given inline, and the files that hold one.
    std::vector<std::string> filter_graphs;
    std::vector<std::string> filter_scripts;
    // The files options outside any output name for writing (-progress, -vstats_file before "-i").
    std::vector<std::string> global_files;
    // The names global options make by the clock: "-vstats" writes "vstats_HHMMSS.log" in the
    // working folder, by FFmpeg's local time when it reads the option.
    std::vector<std::string> clock_global_files;
    // The files options name for reading (-attach, -fpre, -hls_key_info_file, -key_file, ...),
    // and the presets -vpre, -apre and -spre look up by name in FFmpeg's preset folders.
    std::vector<OptionFile> option_reads;
    std::vector<OptionFile> presets;
    // The files the inline graphs' filters write by their options (psnr's stats_file, ...).
    std::vector<std::string> graph_writes;
    // Every option value that is neither a format nor a graph: some may still name a file
    // written (a muxer's private option).
    std::vector<std::string> option_values;
    // Options that write under names the input's own tags give ("-dump_attachment" with no
    // name): no reading of the words knows them, only the sandbox holds them.
    std::vector<std::string> input_named_writes;
    // The last -v / -loglevel FFmpeg understands; none when the command sets none.
    std::optional<int> log_level;
};

// Pure: no file is looked at.
Command parse(std::vector<std::string> const& args);

// FFmpeg's level for a -v or -loglevel value ("quiet", "repeat+error", "-8").
std::optional<int> log_level_of(std::string_view value);

enum class OptionKind { valueless, value, filter_graph, filter_script };
// The one table: by the name up to the stream specifier.
OptionKind option_kind(std::string_view name);

}

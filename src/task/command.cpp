/*
 * Turns an FFmpeg argument list into a Command that records its inputs, outputs and the files its
 * options read or write. parse() walks the words once and hands each option to a Gathering, which
 * holds it until "-i" or an output word shows which group it belongs to. Closing a group moves the
 * held state out and resets it, so nothing carries over to the next. Facts that concern the whole
 * command go straight into the Command as each option is met.
 */
#include "src/task/command.hpp"

#include "src/task/ffmpeg_arguments.hpp"

#include <algorithm>
#include <charconv>

namespace ombrix::task {

namespace {

// name is stored without a stream specifier, since option_kind() cuts the specifier off before
// comparing.
struct FilterOption {
    std::string_view name;
    bool script;
};
// Generated from web/src/lib/ffmpegFilterOptions.json.
constexpr FilterOption filter_options[] = {
#include "ffmpeg_filter_options.inc"
};

// "-filter:v:0" gives "-filter"; without a colon find() returns npos and substr() keeps the whole
// name.
std::string_view base_name(std::string_view option) { return option.substr(0, option.find(':')); }

}

OptionKind option_kind(std::string_view name)
{
    if (!takes_value(name))
        return OptionKind::valueless;
    auto const base = base_name(name);
    for (auto const& known : filter_options)
        if (known.name == base)
            return known.script ? OptionKind::filter_script : OptionKind::filter_graph;
    return OptionKind::value;
}

// Only what follows the last '+' counts, so "repeat+level+debug" gives 48. A name outside the
// table is read as a decimal number.
std::optional<int> log_level_of(std::string_view value)
{
    auto const last = value.rfind('+');
    auto const name = last == std::string_view::npos ? value : value.substr(last + 1);
    static constexpr std::pair<std::string_view, int> names[] = { { "quiet", -8 }, { "panic", 0 }, { "fatal", 8 }, { "error", 16 },
        { "warning", 24 }, { "info", 32 }, { "verbose", 40 }, { "debug", 48 }, { "trace", 56 } };
    for (auto const& [known, level] : names)
        if (name == known)
            return level;
    int level = 0;
    auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), level);
    // The number must fill the whole word: "32x" stops at the x and gives nullopt, as does
    // "repeat+", which leaves an empty name.
    if (name.empty() || error != std::errc() || end != name.data() + name.size())
        return std::nullopt;
    return level;
}

namespace {

bool is_false(std::string_view value)
{
    // Setting bit 0x20 lowers ASCII letters and leaves digits as they are, so "OFF" matches "off".
    // Any other value, even an empty one, counts as true.
    for (std::string_view word : { "0", "false", "n", "no", "off", "disable", "disabled" })
        if (value.size() == word.size()
            && std::equal(value.begin(), value.end(), word.begin(), [](char a, char b) { return (a | 0x20) == b; }))
            return true;
    return false;
}

// The group being gathered, closed by "-i" or an output word.
class Gathering {
public:
    void add(Option option, Command& command)
    {
        auto const base = base_name(option.name);
        switch (option_kind(option.name)) {
        case OptionKind::valueless:
            if (base == "-vstats")
                command.clock_global_files.push_back("vstats_%H%M%S.log");
            break;
        case OptionKind::filter_graph:
            command.filter_graphs.push_back(option.value);
            for (auto& file : graph_written_files(option.value))
                command.graph_writes.push_back(std::move(file));
            break;
        case OptionKind::filter_script:
            command.filter_scripts.push_back(option.value);
            break;
        default:
            if (base == "-f")
                m_format = option.value;
            else if (base == "-fifo_format")
                m_fifo_format = option.value;
            else if (base == "-strftime" || base == "-use_localtime")
                m_clock = !is_false(option.value);
            else if (base == "-v" || base == "-loglevel") {
                // A level that can't be read leaves the one set earlier in place.
                if (auto level = log_level_of(option.value))
                    command.log_level = level;
            } else if (!is_read_option(option.name))
                // A value that may name a file written; what a read option names is read.
                command.option_values.push_back(option.value);
            // With no value, FFmpeg takes the file name from the input's own metadata, so only the
            // option can be recorded here.
            if (base == "-dump_attachment" && option.value.empty())
                command.input_named_writes.push_back(option.name);
            // Held back, because only the word that closes the group tells whether these belong to
            // one output or to the whole command.
            for (auto& file : option_files(option.name, option.value))
                m_option_files.push_back(std::move(file));
            for (auto& file : option_read_files(option.name, option.value))
                command.option_reads.push_back({ option.name, std::move(file) });
            if ((base == "-vpre" || base == "-apre" || base == "-spre") && !option.value.empty())
                command.presets.push_back({ option.name, option.value });
        }
        // Must stay last: the branches above copy from option, and this move empties it.
        m_options.push_back(std::move(option));
    }

    Group input(std::string word, Command& command)
    {
        // What options before an input name for writing is still written (-progress is global).
        command.global_files.insert(command.global_files.end(), m_option_files.begin(), m_option_files.end());
        auto format = output_format(m_format);
        auto files = input_files(word, format);
        if (format == "lavfi")
            for (auto& file : graph_written_files(word))
                command.graph_writes.push_back(std::move(file));
        // word is moved only here, after input_files() and the graph scan have read it.
        Group group { std::move(word), std::move(format), std::move(m_options), std::move(files), {}, {} };
        *this = {};
        return group;
    }

    Group output(std::string word)
    {
        auto const format = output_format(m_format, m_fifo_format);
        auto files = output_files(word, format);
        std::vector<std::string> clock;
        // With the clock switched on, the option files count as clock-named too, and are copied
        // before the move below empties them.
        if (m_clock) {
            clock = files;
            clock.insert(clock.end(), m_option_files.begin(), m_option_files.end());
        } else if (word != "-") {
            clock = clock_files(word, format);
        }
        Group group { std::move(word), format, std::move(m_options), std::move(files), std::move(m_option_files), std::move(clock) };
        *this = {};
        return group;
    }

    // Options after the last output belong to no group, yet the files they name still count for
    // the whole command. Call it once, at the end: it moves the options out without a reset.
    void close(Command& command)
    {
        command.trailing = std::move(m_options);
        command.global_files.insert(command.global_files.end(), m_option_files.begin(), m_option_files.end());
    }

private:
    std::vector<Option> m_options;
    std::vector<std::string> m_option_files;
    std::string m_format;
    std::string m_fifo_format;
    bool m_clock = false;
};

}

Command parse(std::vector<std::string> const& args)
{
    Command command;
    Gathering group;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& arg = args[i];
        if (arg == "--") {
            // "-- --" is one end of options: the next word of another kind is the output.
            while (i + 1 < args.size() && args[i + 1] == "--")
                ++i;
            // The word after "--" is an output even when it starts with a dash, as in "-- -x.mp4";
            // a final "--" adds nothing.
            if (i + 1 < args.size())
                command.outputs.push_back(group.output(args[++i]));
            continue;
        }
        // A lone "-" is not an option and falls through to be an output.
        if (arg.size() > 1 && arg.front() == '-') {
            if (!takes_value(arg)) {
                group.add({ arg, {} }, command);
                continue;
            }
            // A last option has no value: FFmpeg stops there.
            if (i + 1 == args.size())
                break;
            // The next word is the value whatever it looks like, so in "-metadata -y" the "-y" is
            // not read as an option.
            auto const& value = args[++i];
            if (arg == "-i")
                command.inputs.push_back(group.input(value, command));
            else
                group.add({ arg, value }, command);
            continue;
        }
        command.outputs.push_back(group.output(arg));
    }
    // Also reached after the break above, so options gathered before an incomplete last one are
    // kept.
    group.close(command);
    return command;
}

}

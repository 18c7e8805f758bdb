/*
 * Works out from the words of an FFmpeg command which files it names, makes beside its outputs or
 * reads, by imitating how FFmpeg splits and unquotes those words. It is text work over constant
 * tables: nothing is opened and no state is kept between calls. An output word goes through
 * format_files, which hands a tee list to tee_slaves and an ordinary word to url_files; a slave
 * may hold a list or a wrapped URL itself, so these call one another until plain names remain.
 * Names with parts FFmpeg counts come back as patterns with "%d" fields. Formats are compared
 * exactly, so callers pass them in lower case, as output_format returns them.
 */
#include "src/task/ffmpeg_arguments.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <span>
#include <unordered_set>

namespace ombrix::task {

namespace {

// Generated from web/src/lib/ffmpegValuelessOptions.json, sorted as the list is.
constexpr std::string_view valueless_options[] = {
#include "ffmpeg_valueless_options.inc"
};

}

bool is_valueless_option(std::string_view token)
{
    // A lone "-" stands for standard input or output, so it is a word and not an option.
    if (token.size() < 2 || token.front() != '-')
        return false;
    // FFmpeg looks an option up by its name up to the stream specifier.
    token = token.substr(0, token.find(':'));
    // The scan is linear, so the table's order does not matter here. Its entries are compared with
    // their leading "-".
    return std::find(std::begin(valueless_options), std::end(valueless_options), token) != std::end(valueless_options);
}

// Goes by exclusion: an option the valueless table lacks is taken to have a value, so a flag
// missing from that list makes this answer true.
bool takes_value(std::string_view token)
{
    return token.size() > 1 && token.front() == '-' && !is_valueless_option(token);
}

namespace {

// Generated from web/src/lib/ffmpegFileOptions.json: the option, and whether its value is
// opened as FFmpeg opens a URL (else as a plain path).
struct FileOption {
    // Holds the "-" but no stream specifier, since files_by_table cuts the specifier off before
    // comparing.
    std::string_view name;
    // True sends the value through url_files, so "file:a.log" gives "a.log"; false keeps the text
    // whole, colons included.
    bool url;
};
constexpr FileOption file_options[] = {
#include "ffmpeg_file_options.inc"
};
// Generated from web/src/lib/ffmpegReadOptions.json, in the same form.
constexpr FileOption read_options[] = {
#include "ffmpeg_read_options.inc"
};

constexpr std::string_view white_space = " \n\t\r";

// Plain ASCII ranges, so the locale and bytes above 127 cannot change the answer.
bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Without this test "C:/a.wav" would read as a URL of scheme "C". The slash is required, so
// "c:a.wav" is still judged by its scheme.
bool is_drive_path(std::string_view word)
{
    auto const letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return word.size() >= 3 && letter(word[0]) && word[1] == ':' && (word[2] == '/' || word[2] == '\\');
}

struct ListItem {
    std::string value;
    // The index of the character that stopped the item, or the text's size. It is not consumed, so
    // the caller can see which terminator it was and must step past it.
    std::size_t end;
};

// One item of a "|" list as FFmpeg's tokeniser reads it: a backslash takes the next
// character, single quotes take a run, blanks at either end are dropped.
ListItem list_item(std::string_view text, std::size_t at, std::string_view terms)
{
    // Blanks go before the terminators are looked at. read_concat_line passes blanks as its
    // terminators, and without this skip its item would end at once, empty.
    while (at < text.size() && white_space.find(text[at]) != std::string_view::npos)
        ++at;
    std::string value;
    // The length of value up to the last character that must survive. Plain blanks after it are
    // cut at the end, so "a b  " gives "a b", while an escaped or quoted blank moves the mark and
    // stays.
    std::size_t kept = 0;
    while (at < text.size() && terms.find(text[at]) == std::string_view::npos) {
        char const c = text[at++];
        // A backslash at the very end has nothing to take and falls through to stand for itself.
        if (c == '\\' && at < text.size()) {
            value += text[at++];
            kept = value.size();
        } else if (c == '\'') {
            // Neither terminators nor backslashes count between quotes: 'a|b' read with "|" as
            // terminator is the one item a|b.
            while (at < text.size() && text[at] != '\'')
                value += text[at++];
            if (at < text.size()) {
                ++at;
                kept = value.size();
            }
        } else {
            value += c;
            if (white_space.find(c) == std::string_view::npos)
                kept = value.size();
        }
    }
    value.resize(kept);
    return { std::move(value), at };
}

// Declared ahead because the tee code below needs them and they lead back to it: a slave's file is
// read by the same rules as an output of its own.
std::vector<std::string> url_files(std::string_view word);
std::vector<std::string> format_files(std::string_view word, std::string_view format);

// The last value the options give one, by its name without "-" or a stream specifier.
std::optional<std::string> option_value(std::vector<std::pair<std::string, std::string>> const& options, std::string_view name)
{
    std::optional<std::string> value;
    for (auto const& [key, given] : options)
        if (key == name)
            value = given;
    return value;
}

// A segment template's fields ("$Number%05d$", "$RepresentationID$") as the "%d" fields they
// fill in, but for the one field given (its name and value), which stands as that value.
std::string filled_template(std::string_view name, std::string_view field_name, std::string_view value)
{
    // With RepresentationID given as "1", "chunk-stream$RepresentationID$-$Number%05d$.m4s"
    // becomes "chunk-stream1-%05d.m4s". "$$" stands for one "$", and a "$" that is never closed
    // stays as written.
    std::string out;
    for (std::size_t at = 0; at < name.size(); ++at) {
        auto const close = name[at] == '$' ? name.find('$', at + 1) : std::string_view::npos;
        if (close == std::string_view::npos) {
            // A "%" outside a field is doubled, so that it stays literal in a result that is
            // itself a pattern.
            out += name[at] == '%' ? "%%" : std::string(1, name[at]);
            continue;
        }
        auto const field = name.substr(at + 1, close - at - 1);
        if (field.empty())
            out += '$';
        else if (field == field_name)
            out += value;
        else if (auto const width = field.find('%'); width != std::string_view::npos)
            out += field.substr(width);
        else
            out += "%d";
        at = close;
    }
    return out;
}

// The names a DASH output's template makes, "$ext$" as the given extension.
std::string template_names(std::string_view name, std::string_view extension)
{
    // "init-stream$RepresentationID$.$ext$" with "m4s" gives "init-stream%d.m4s".
    return filled_template(name, "ext", extension);
}


// The result is a view into text, so it must not outlive it. Text of blanks alone gives an empty
// view.
std::string_view trim_list(std::string_view text)
{
    auto const start = text.find_first_not_of(white_space);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(white_space) - start + 1);
}

// Owns its strings, because tee_slaves cuts them from an unquoted copy that lasts for one turn of
// its loop.
struct Slave {
    // What follows the "]", or the whole item when it has no option list.
    std::string file;
    // As output_format returns it, so a fifo has already given way to the format inside it.
    std::string format;
    // The files its options name for its muxer ("hls_segment_filename=seg%d.ts").
    std::vector<std::string> option_files;
    // Its options turn "strftime" on.
    bool clock = false;
    // Its options, for its muxer's own names.
    std::vector<std::pair<std::string, std::string>> options;
};

bool is_false(std::string_view value);

// The slaves of a tee list; none when FFmpeg could not read the list (it then writes nothing).
std::vector<Slave> tee_slaves(std::string_view list)
{
    std::vector<Slave> slaves;
    for (std::size_t at = 0; at < list.size();) {
        // This takes off the first level of quoting; option values lose a second one below. A ":"
        // inside a value must survive both: "\\:" becomes "\:" here and ":" there.
        auto item = list_item(list, at, "|");
        at = item.end + (item.end < list.size() && list[item.end] == '|' ? 1 : 0);
        std::string_view const slave = item.value;
        if (!slave.starts_with('[')) {
            slaves.push_back({ std::string(slave), {}, {}, false, {} });
            continue;
        }
        // key=value pairs separated by ":" up to "]", each value read by the same tokeniser; a
        // key given twice takes its last value.
        std::size_t p = 1;
        std::string format;
        std::string fifo_format;
        std::vector<std::pair<std::string, std::string>> options;
        // "[]a.ts" has an empty option list. Without this check the search for "=" would find none
        // and discard the whole tee list.
        bool closed = slave.size() > 1 && slave[1] == ']';
        while (!closed) {
            auto const equals = slave.find('=', p);
            // A list FFmpeg cannot read writes nothing.
            if (equals == std::string_view::npos)
                return {};
            auto const key = trim_list(slave.substr(p, equals - p));
            auto value = list_item(slave, equals + 1, ":]");
            if (key == "f")
                format = value.value;
            else if (key == "fifo_format")
                fifo_format = value.value;
            // Leaves one pair for each key. Otherwise the loop below would also report files from
            // a value that a later one replaced.
            std::erase_if(options, [&](auto const& option) { return option.first == key; });
            options.emplace_back(key, value.value);
            p = value.end;
            if (p >= slave.size())
                return {};
            // list_item stopped at ":" or "]", and only "]" ends the options.
            closed = slave[p] == ']';
            if (!closed)
                ++p;
        }
        std::vector<std::string> named;
        bool clock = false;
        for (auto const& [key, value] : options) {
            // Keys in a slave's list come without the "-" that the option tables carry.
            for (auto& file : option_files("-" + key, value))
                named.push_back(std::move(file));
            if (key == "strftime" || key == "use_localtime")
                clock = !is_false(value);
        }
        // p stands on the "]" here: "[f=hls:strftime=1]out.m3u8" gives the file "out.m3u8", the
        // format "hls" and clock true.
        slaves.push_back({ std::string(slave.substr(p + 1)), output_format(format, fifo_format), std::move(named), clock, std::move(options) });
    }
    return slaves;
}

std::vector<std::string> tee_files(std::string_view list)
{
    std::vector<std::string> files;
    for (auto& slave : tee_slaves(list)) {
        // Going by the slave's format opens up a nested tee and leaves a null slave without a
        // file.
        for (auto& file : format_files(slave.file, slave.format))
            files.push_back(std::move(file));
        for (auto& file : slave.option_files)
            files.push_back(std::move(file));
    }
    return files;
}

}

// Covers only the slaves of a tee, whose options stand in the word itself. Any other word gives
// nothing here, as its options are not among the arguments.
std::vector<std::string> clock_files(std::string_view word, std::string_view format)
{
    if (format != "tee") {
        if (!word.starts_with("tee:"))
            return {};
        word.remove_prefix(4);
    }
    std::vector<std::string> files;
    for (auto& slave : tee_slaves(word)) {
        // A slave that does not use the clock may still be a tee whose own slaves do, hence the
        // recursion.
        auto named = slave.clock ? format_files(slave.file, slave.format) : clock_files(slave.file, slave.format);
        // The clock option holds for the whole slave, so the files its options name count as well.
        if (slave.clock)
            named.insert(named.end(), slave.option_files.begin(), slave.option_files.end());
        files.insert(files.end(), named.begin(), named.end());
    }
    return files;
}

namespace {

std::vector<std::string> format_files(std::string_view word, std::string_view format)
{
    // The null muxer writes no file, whatever word the command gives it.
    if (format == "null")
        return {};
    if (format == "tee")
        return tee_files(word);
    return url_files(word);
}

std::vector<std::string> url_files(std::string_view word)
{
    // A word whose scheme is not followed by ':' is a file, "crypto+x.wav" included.
    if (!has_protocol(word))
        return { std::string(word) };
    if (word.starts_with("tee:"))
        return tee_files(word.substr(4));
    // The rest is not searched for another scheme, so "file:a:b.wav" names "a:b.wav".
    if (word.starts_with("file:"))
        return word.size() > 5 ? std::vector { std::string(word.substr(5)) } : std::vector<std::string> {};
    // These wrap another URL, so the rest is read again: "crypto:file:x.wav" gives "x.wav". With
    // nothing after the prefix there is no name; a bare "md5:" prints its sum to standard output.
    for (std::string_view prefix : { "md5:", "crypto:", "crypto+" })
        if (word.starts_with(prefix))
            return word.size() > prefix.size() ? url_files(word.substr(prefix.size())) : std::vector<std::string> {};
    return {};
}

// A value an option of FFmpeg's reads as false.
bool is_false(std::string_view value)
{
    // Case is ignored, and text that is not in the list, an empty value included, counts as true.
    auto const name = platform::ascii_lower(value);
    for (std::string_view word : { "0", "false", "n", "no", "off", "disable", "disabled" })
        if (name == word)
            return true;
    return false;
}


}

bool has_protocol(std::string_view word)
{
    if (is_drive_path(word))
        return false;
    std::size_t scheme = 0;
    while (scheme < word.size() && is_scheme_char(word[scheme]))
        ++scheme;
    // The ":" must follow the scheme characters directly: in "a b:c" the blank stops the scan, so
    // the word is a file. A word starting with ":" counts as a URL with an empty scheme.
    if (scheme < word.size() && word[scheme] == ':')
        return true;
    // The comma ends the scan above, so this form needs its own test. The search starts at 8, the
    // length of "subfile,".
    return word.starts_with("subfile,") && word.find(':', 8) != std::string_view::npos;
}

// Sees through a fifo to the muxer that does the writing: "fifo" with "MPEGTS" gives "mpegts".
// With no inner format the result is empty, which leaves the format to be guessed.
std::string output_format(std::string_view format, std::string_view fifo_format)
{
    auto name = platform::ascii_lower(format);
    if (name != "fifo")
        return name;
    auto inner = platform::ascii_lower(fifo_format);
    // A fifo inside a fifo names no real muxer, so it is treated as unknown and the word "fifo"
    // never leaves this function for it.
    return inner == "fifo" ? std::string() : inner;
}

std::vector<std::string> input_files(std::string_view word, std::string_view format)
{
    // "-" is standard input, and a lavfi word is a filter graph rather than a name.
    if (word == "-" || format == "lavfi")
        return {};
    if (!has_protocol(word))
        return { std::string(word) };
    std::vector<std::string> files;
    if (word.starts_with("concat:")) {
        for (auto rest = word.substr(7);;) {
            auto const bar = rest.find('|');
            // Each part is read as a word of its own, so "concat:file:a.ts|b.ts" gives "a.ts" and
            // "b.ts". The format is not passed on, as it describes the joined stream.
            for (auto& file : input_files(rest.substr(0, bar), {}))
                files.push_back(std::move(file));
            if (bar == std::string_view::npos)
                break;
            rest.remove_prefix(bar + 1);
        }
        return files;
    }
    // "subfile,,start,0,end,0,,:in.ts": the options end at ",:".
    if (word.starts_with("subfile,"))
        if (auto const end = word.find(",:"); end != std::string_view::npos)
            return input_files(word.substr(end + 2), {});
    // Only "file:" ends the unwrapping; what follows the other two is read again. "concatf:" gives
    // the list file itself, not the files listed in it.
    for (std::string_view prefix : { "file:", "concatf:", "crypto:" })
        if (word.starts_with(prefix) && word.size() > prefix.size())
            return prefix == "file:" ? std::vector { std::string(word.substr(5)) } : input_files(word.substr(prefix.size()), {});
    return files;
}

std::vector<std::string> output_files(std::string_view word, std::string_view format)
{
    // FFmpeg reads "-" as "pipe:" only for the command's own outputs; a tee slave "-" is a file.
    if (word == "-")
        return {};
    return format_files(word, format);
}

namespace {

// Both tables share this lookup. The first entry with the option's name decides, and an unlisted
// option gives no files.
std::vector<std::string> files_by_table(std::span<FileOption const> table, std::string_view option, std::string_view value)
{
    option = option.substr(0, option.find(':'));
    for (auto const& known : table) {
        if (known.name != option)
            continue;
        if (known.url)
            return url_files(value);
        return value.empty() ? std::vector<std::string> {} : std::vector { std::string(value) };
    }
    return {};
}

}

std::vector<std::string> option_files(std::string_view option, std::string_view value)
{
    auto files = files_by_table(file_options, option, value);
    // These names sit inside a key=value list, which the table cannot describe, so they are worked
    // out separately.
    for (auto& file : encoder_params_files(option, value))
        files.push_back(std::move(file));
    return files;
}

std::vector<std::string> option_read_files(std::string_view option, std::string_view value)
{
    return files_by_table(read_options, option, value);
}

// Tells a listed option from an unlisted one even when its value gives no file; option_read_files
// returns an empty list for both.
bool is_read_option(std::string_view option)
{
    option = option.substr(0, option.find(':'));
    return std::ranges::any_of(read_options, [&](FileOption const& known) { return known.name == option; });
}

// Lists the files a muxer makes around its main output: segments, init files, playlists and
// temporary names. The word itself is left out, and formats other than HLS and DASH give nothing.
// The options come as pairs without "-", and the last of equal keys counts.
std::vector<std::string> companion_files(std::string_view word, std::string_view format, std::vector<std::pair<std::string, std::string>> const& options)
{
    std::vector<std::string> names;
    std::string const file(word);
    auto const slash = file.rfind('/');
    auto const folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    // The extension is cut only when its dot lies in the last part of the path: "out/a.m3u8" gives
    // "out/a", but "out.d/list" stays whole.
    auto const stem = file.substr(0, file.rfind('.') == std::string::npos || file.rfind('.') < folder.size() ? file.size() : file.rfind('.'));
    auto const lower = platform::ascii_lower(file);
    // The extension decides only when no format is given; an explicit format wins over it.
    if (format == "hls" || (format.empty() && (lower.ends_with(".m3u8") || lower.ends_with(".m3u")))) {
        auto const type = option_value(options, "hls_segment_type");
        bool const fmp4 = type == "fmp4" || type == "1";
        auto const flags = option_value(options, "hls_flags").value_or("");
        // "-single_file" in the flags switches it off, so finding the name alone is not enough.
        bool const single = flags.find("single_file") != std::string::npos && flags.find("-single_file") == std::string::npos;
        auto const segments = option_value(options, "hls_segment_filename");
        // For "out/a.m3u8" without options this is "out/a%d.ts". With a single file there is no
        // number: "out/a.ts".
        if (!segments)
            names.push_back(stem + (single ? "" : "%d") + (fmp4 ? ".m4s" : ".ts"));
        if (fmp4) {
            // Beside the playlist; newer builds put it beside the named segments.
            auto const init = option_value(options, "hls_fmp4_init_filename").value_or("init.mp4");
            names.push_back(folder + init);
            // With the playlist "out/a.m3u8" and segments "seg/%d.m4s", both "out/init.mp4" and
            // "seg/init.mp4" are listed.
            if (segments && segments->rfind('/') != std::string::npos)
                names.push_back(segments->substr(0, segments->rfind('/') + 1) + init);
        }
        if (auto const master = option_value(options, "master_pl_name"))
            names.push_back(folder + *master);
        if (segments)
            names.push_back(*segments);
        // The playlists, and with "temp_file" the segments, are written under ".tmp" first.
        names.push_back(file);
        // The count is fixed before the loop, so the names it adds do not get a ".tmp" of their
        // own. The index stays valid when push_back moves the storage.
        for (std::size_t i = 0, made = names.size(); i < made; ++i)
            names.push_back(names[i] + ".tmp");
        // The named segments were added only to get their ".tmp" name, so this must come after the
        // loop. They were pushed above whenever they are set, so find always has a hit and erase
        // gets a valid position.
        if (segments)
            names.erase(std::ranges::find(names, *segments));
        std::erase(names, file);
    } else if (format == "dash" || (format.empty() && lower.ends_with(".mpd"))) {
        auto const init = option_value(options, "init_seg_name").value_or("init-stream$RepresentationID$.$ext$");
        auto const media = option_value(options, "media_seg_name").value_or("chunk-stream$RepresentationID$-$Number%05d$.$ext$");
        // Its HLS playlists beside the manifest: a master and one for each stream.
        if (auto const playlists = option_value(options, "hls_playlist"); playlists && !is_false(*playlists)) {
            names.push_back(folder + option_value(options, "hls_master_name").value_or("master.m3u8"));
            names.push_back(folder + "media_%d.m3u8");
        }
        auto const single = option_value(options, "single_file");
        // This branch returns early: with one file for each stream there are no init or media
        // segments to name.
        if (single && !is_false(*single)) {
            // One file a stream: the template given, else the manifest's name and the stream's.
            auto const named = option_value(options, "single_file_name");
            // The container can depend on the streams' codecs, which the words do not settle, so
            // both extensions are listed. "out/a.mpd" gives "out/a-stream%d.mp4" and the same with
            // "webm".
            for (auto const* extension : { "mp4", "webm" })
                names.push_back(named ? folder + template_names(*named, extension) : stem + "-stream%d." + extension);
            names.push_back(file + ".tmp");
            return names;
        }
        // A template without "$ext$" makes the same name for both extensions, so a name already
        // present is not added again.
        for (auto const* extension : { "m4s", "webm" })
            for (auto const& name : { init, media })
                if (auto made = folder + template_names(name, extension); std::ranges::find(names, made) == names.end())
                    names.push_back(std::move(made));
        // "-hls_playlist 1": a master playlist and one media playlist a stream.
        if (auto const playlists = option_value(options, "hls_playlist"); playlists && !is_false(*playlists)) {
            names.push_back(folder + option_value(options, "hls_master_name").value_or("master.m3u8"));
            names.push_back(folder + "media_%d.m3u8");
        }
        // The manifest, the playlists and every segment are written under ".tmp" first.
        names.push_back(file);
        for (std::size_t i = 0, made = names.size(); i < made; ++i)
            names.push_back(names[i] + ".tmp");
        // The manifest was added only for its ".tmp" name; the result holds companions alone.
        std::erase(names, file);
    }
    return names;
}

// Only a slave whose file comes back from format_files unchanged gets companions. A null slave
// returns no file, and a nested tee returns its parts rather than the list.
std::vector<std::string> tee_companions(std::string_view list)
{
    std::vector<std::string> names;
    for (auto const& slave : tee_slaves(list))
        for (auto const& file : format_files(slave.file, slave.format))
            if (file == slave.file)
                for (auto& name : companion_files(file, slave.format, slave.options))
                    names.push_back(std::move(name));
    return names;
}

}

namespace ombrix::task {

// Sorts one line of a concat script. Blank lines and comments give a default ConcatLine, and a
// file line carries its name with quotes and escapes resolved.
ConcatLine read_concat_line(std::string_view line)
{
    constexpr std::string_view blanks = " \t\n\r";
    auto const start = line.find_first_not_of(blanks);
    if (start == std::string_view::npos || line[start] == '#')
        return {};
    line.remove_prefix(start);
    auto const keyword = line.substr(0, line.find_first_of(blanks));
    static constexpr std::string_view keywords[] = { "ffconcat", "duration", "inpoint", "outpoint", "file_packet_meta", "file_packet_metadata",
        "option", "stream", "exact_stream_id", "stream_meta", "stream_codec", "stream_extradata", "chapter" };
    // Keywords match exactly. One that is not in the list is refused, so a new directive has to be
    // added there before scripts using it pass.
    if (keyword != "file")
        return { std::ranges::find(keywords, keyword) != std::end(keywords) ? ConcatLine::Kind::other : ConcatLine::Kind::refused, {} };
    // Reading stops at the first blank outside quotes: file 'a b.ts' gives "a b.ts". A bare "file"
    // gives an empty name and is refused.
    auto name = list_item(line, keyword.size(), blanks).value;
    if (name.empty())
        return { ConcatLine::Kind::refused, {} };
    return { ConcatLine::Kind::file, std::move(name) };
}

namespace {

// A filter's option that names a file it writes: by position or by any of its names.
struct FilterWrite {
    std::string_view filter;
    // Counted from 0 among the values given without a key.
    std::size_t position;
    // A filter with one name leaves the second empty. That never matches, since only keys that are
    // not empty are looked up here.
    std::string_view names[2];
    // What the filter writes when the option is not given; empty when it then writes nothing.
    std::string_view fallback;
};
// As Debian's FFmpeg lists them (ffmpeg -h filter=NAME), aliases sharing one position.
constexpr FilterWrite filter_writes[] = {
    { "psnr", 0, { "stats_file", "f" }, {} },
    { "ssim", 0, { "stats_file", "f" }, {} },
    { "vidstabdetect", 0, { "result" }, "transforms.trf" },
    { "metadata", 5, { "file" }, {} },
    { "ametadata", 5, { "file" }, {} },
    { "deshake", 10, { "filename" }, {} },
    { "signature", 2, { "filename" }, {} },
    { "firequalizer", 9, { "dumpfile" }, {} },
    { "curves", 7, { "plot" }, {} },
    { "paletteuse", 6, { "debug_kdtree" }, {} },
    { "asr", 6, { "logfn" }, {} },
    { "vmafmotion", 0, { "stats_file" }, {} },
};

// Letters, digits, "-" and "_": a scheme's characters without "+" and ".", plus the underscore.
bool is_key_char(char c) { return is_scheme_char(c) ? c != '+' && c != '.' : c == '_'; }

// Expects args with the graph's level of quoting already removed; list_item takes off the filter's
// own level here.
void filter_files(std::string_view name, std::string_view args, std::vector<std::string>& files)
{
    // An instance name may follow the filter's, as in "psnr@one".
    name = name.substr(0, name.find('@'));
    for (auto const& known : filter_writes) {
        if (known.filter != name)
            continue;
        std::optional<std::string> value;
        std::size_t position = 0;
        bool keyed = false;
        for (std::size_t at = 0; at < args.size();) {
            auto key_end = at;
            while (key_end < args.size() && is_key_char(args[key_end]))
                ++key_end;
            std::string_view key;
            // Only an "=" right after the key characters makes a key. Otherwise at has not moved,
            // and the same text is read as a value by position: "out.log" stops at its dot.
            if (key_end > at && key_end < args.size() && args[key_end] == '=') {
                key = args.substr(at, key_end - at);
                at = key_end + 1;
                keyed = true;
            }
            auto item = list_item(args, at, ":");
            // Once a key has appeared, values without one no longer match by position.
            // "metadata=print:file=a.txt" passes "print" at position 0 and then takes "a.txt" by
            // its key.
            if (key.empty() ? !keyed && position == known.position : std::ranges::find(known.names, key) != std::end(known.names))
                value = std::move(item.value);
            if (key.empty())
                ++position;
            at = item.end + 1;
        }
        if (!value && !known.fallback.empty())
            value = std::string(known.fallback);
        // "-" is standard output, so it names no file.
        if (value && *value != "-")
            for (auto& file : url_files(*value))
                files.push_back(std::move(file));
    }
}

// Moves at past blanks and any run of labels such as "[0:v][1:v]". A label that is never closed
// takes the rest of the graph, which ends the caller's loop.
void skip_labels(std::string_view graph, std::size_t& at)
{
    for (;;) {
        while (at < graph.size() && white_space.find(graph[at]) != std::string_view::npos)
            ++at;
        if (at >= graph.size() || graph[at] != '[')
            return;
        auto const close = graph.find(']', at);
        at = close == std::string_view::npos ? graph.size() : close + 1;
    }
}

}

std::vector<std::string> graph_written_files(std::string_view graph)
{
    // The graph's own level of quoting, then each filter's options at the next.
    std::vector<std::string> files;
    // "[0:v][1:v]psnr=stats_file='a\:b.log'[out]" gives the name "psnr" and the args
    // "stats_file=a\:b.log"; filter_files then reads the escape and reports "a:b.log".
    for (std::size_t at = 0; at < graph.size();) {
        skip_labels(graph, at);
        auto name = list_item(graph, at, "=,;[");
        at = name.end;
        std::string args;
        if (at < graph.size() && graph[at] == '=') {
            auto item = list_item(graph, at + 1, "[],;");
            args = std::move(item.value);
            at = item.end;
        }
        skip_labels(graph, at);
        filter_files(name.value, args, files);
        // Steps over the "," or ";" between filters. It is unconditional, so a stray character
        // such as "]" cannot stall the loop.
        ++at;
    }
    return files;
}

// The encoders' two-pass statistics files: "-x264-params" with "pass=1:stats=a.log" gives "a.log",
// "a.log.mbtree" and each of them with ".temp".
std::vector<std::string> encoder_params_files(std::string_view option, std::string_view value)
{
    option = option.substr(0, option.find(':'));
    std::string_view suffix;
    std::string stats;
    if (option == "-x264-params" || option == "-x264opts") {
        suffix = ".mbtree";
        stats = "x264_2pass.log";
    } else if (option == "-x265-params") {
        suffix = ".cutree";
        stats = "x265_2pass.log";
    } else {
        return {};
    }
    // Set by either key: "pass" alone means the encoder's default name, and "stats" alone gives
    // its own. With neither, no statistics file is reported.
    bool named = false;
    for (std::size_t at = 0; at < value.size();) {
        // The last pair has no ":" after it, so the end of the value takes its place.
        auto const colon = std::min(value.find(':', at), value.size());
        auto const pair = value.substr(at, colon - at);
        auto const equals = pair.find('=');
        auto const key = pair.substr(0, equals);
        if (key == "stats" && equals != std::string_view::npos) {
            stats = pair.substr(equals + 1);
            named = true;
        } else if (key == "pass") {
            named = true;
        }
        at = colon + 1;
    }
    if (!named || stats.empty())
        return {};
    // Written under ".temp" and renamed when the pass ends; the second pass reads them.
    return { stats, stats + ".temp", stats + std::string(suffix), stats + std::string(suffix) + ".temp" };
}

namespace {

std::string xml_text(std::string_view text)
{
    static constexpr std::pair<std::string_view, char> entities[] = { { "&amp;", '&' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' },
        { "&apos;", '\'' } };
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Decoded text is not scanned again, so "&amp;lt;" gives "&lt;" and not "<". An entity
        // outside the table stays as written.
        auto const known = std::ranges::find_if(entities, [&](auto const& entity) { return text.substr(at).starts_with(entity.first); });
        if (text[at] == '&' && known != std::end(entities)) {
            out += known->second;
            at += known->first.size() - 1;
        } else {
            out += text[at];
        }
    }
    // Copied into a string because trim_list returns a view into out, which ends with this
    // function.
    return std::string(trim_list(out));
}

bool is_xml_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The values of an attribute wherever it stands in an element of the given name.
std::vector<std::string> xml_attributes(std::string_view xml, std::string_view element, std::string_view attribute)
{
    std::vector<std::string> values;
    for (auto at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        auto const end = xml.find('>', at);
        auto const tag = xml.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
        // The name must end where the element's does, or "Representation" would also match
        // "RepresentationIndex". Closing tags start with "/" and never match.
        if (!tag.starts_with(element) || (tag.size() > element.size() && !is_xml_blank(tag[element.size()]) && tag[element.size()] != '/'))
            continue;
        for (std::size_t from = element.size(); (from = tag.find(attribute, from)) != std::string_view::npos; from += attribute.size()) {
            auto rest = tag.substr(from + attribute.size());
            auto const equals = rest.find_first_not_of(" \t\r\n");
            // A blank must stand before the attribute, or "id" would be found inside "width". The
            // index is valid because the search starts after the element's name.
            if (!is_xml_blank(tag[from - 1]) || equals == std::string_view::npos || rest[equals] != '=')
                continue;
            rest.remove_prefix(equals + 1);
            // When only blanks follow the "=", the search returns npos, and min turns that into
            // dropping all of rest.
            rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n")));
            if (rest.empty() || (rest[0] != '"' && rest[0] != '\''))
                continue;
            auto const close = rest.find(rest[0], 1);
            values.push_back(xml_text(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
        }
    }
    return values;
}

}

// Lists the names a DASH manifest can lead to, without following its nesting: each folder base is
// joined with each template and each representation id, so some combinations may not exist. Names
// stay as the manifest writes them, with counted parts as "%d" fields.
std::vector<std::string> manifest_files(std::string_view manifest)
{
    // The empty base keeps the templates as names relative to the manifest, even when it also
    // gives base URLs.
    std::vector<std::string> bases { "" };
    for (std::size_t at = 0; (at = manifest.find("<BaseURL", at)) != std::string_view::npos;) {
        auto const open_end = manifest.find('>', at);
        auto const close = open_end == std::string_view::npos ? open_end : manifest.find("</BaseURL>", open_end);
        if (close == std::string_view::npos)
            break;
        bases.push_back(xml_text(manifest.substr(open_end + 1, close - open_end - 1)));
        at = close;
    }
    auto ids = xml_attributes(manifest, "Representation", "id");
    // One empty id lets the loop below run once for templates in a manifest without representation
    // ids.
    if (ids.empty())
        ids.emplace_back();
    std::vector<std::string> templates;
    for (auto const* attribute : { "initialization", "media", "index" })
        for (auto& value : xml_attributes(manifest, "SegmentTemplate", attribute))
            templates.push_back(std::move(value));
    for (auto& value : xml_attributes(manifest, "SegmentURL", "media"))
        templates.push_back(std::move(value));
    for (auto const* element : { "Initialization", "RepresentationIndex" })
        for (auto& value : xml_attributes(manifest, element, "sourceURL"))
            templates.push_back(std::move(value));
    std::vector<std::string> names;
    std::unordered_set<std::string> kept;
    // The set drops repeats while the vector keeps the order of first appearance. Empty names,
    // such as the one the empty base makes, are dropped too.
    auto const keep = [&](std::string name) {
        if (!name.empty() && kept.insert(name).second)
            names.push_back(std::move(name));
    };
    for (auto const& base : bases) {
        // A base without a final "/" is a file itself, such as "video.mp4", so it is kept but
        // never put before a template. With "seg/" and the id "0", "$RepresentationID$.m4s" gives
        // "seg/0.m4s".
        keep(filled_template(base, "RepresentationID", {}));
        if (!base.empty() && !base.ends_with('/'))
            continue;
        for (auto const& name : templates)
            for (auto const& id : ids)
                keep(base + filled_template(name, "RepresentationID", id));
    }
    return names;
}

}

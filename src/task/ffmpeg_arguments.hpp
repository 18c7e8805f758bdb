#pragma once
// FFmpeg's arguments as FFmpeg reads them: which options take a value, which words are the
// inputs, and which it may write.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::task {

// An option (a word of two or more characters starting with "-") that FFmpeg reads without
// a value: the page's table, the same list. A stream specifier after ":" is not part of
// the option's name.
bool is_valueless_option(std::string_view token);
bool takes_value(std::string_view token);

// A word with a protocol prefix ("pipe:", "rtmp://", "md5:", one FFmpeg does not know): FFmpeg
// opens no plain file by that name. A drive path ("C:/x") is a path.
bool has_protocol(std::string_view word);

// The format a word is written by, given its "-f" and "-fifo_format" (a tee slave's "f" and
// "fifo_format"): FFmpeg matches names in any ASCII case, and the fifo muxer hands the word on
// to its own format. "" when FFmpeg guesses it from the name.
std::string output_format(std::string_view format, std::string_view fifo_format = {});

// The files a word in an output's place writes, relative to the run's working folder, as
// FFmpeg 5.1 opens it: none for "-", a null sink or a protocol; the path of "file:"; the file
// "md5:" and "crypto:" write; each slave of a tee list ("-f tee" or "tee:") but a null one.
// The page reads words by the same rule (web/src/lib/outputWords.ts).
std::vector<std::string> output_files(std::string_view word, std::string_view format);

// The local files an input word names by itself, before any is opened: none for "-", a lavfi
// graph or a network protocol; the path of "file:" and "crypto:"; each piece of "concat:a|b";
// the list of "concatf:"; the file of "subfile,...,:". A list's members and a pattern's names are the files step's.
// The page reads inputs by the same rule (web/src/lib/outputWords.ts).
std::vector<std::string> input_files(std::string_view word, std::string_view format);

// The file an option's value names when the option writes one (-hls_segment_filename,
// -passlogfile, -progress, ...: web/src/lib/ffmpegFileOptions.json).
std::vector<std::string> option_files(std::string_view option, std::string_view value);

// The file an option's value names when FFmpeg reads it (-attach, -fpre, the TLS key and
// certificate options: web/src/lib/ffmpegReadOptions.json).
std::vector<std::string> option_read_files(std::string_view option, std::string_view value);
bool is_read_option(std::string_view option);

// The files a muxer writes beside an output file it writes by format (given, or guessed from the
// name as FFmpeg does): the names it makes by default and those its options (named without "-")
// give, which it takes from the file's folder, not the run's.
std::vector<std::string> companion_files(std::string_view file, std::string_view format, std::vector<std::pair<std::string, std::string>> const& options);
// The same for each slave of a tee list.
std::vector<std::string> tee_companions(std::string_view list);

// The files of the slaves of a tee list (nested ones too) whose own "strftime" is on.
std::vector<std::string> clock_files(std::string_view word, std::string_view format);

// One line of a concat list as FFmpeg's demuxer reads it (the line already cut at "\n", "\r"
// or a NUL): blanks before the keyword, any run of blanks and tabs after it, the member's name
// quoted with '...' or escaped with "\". A line FFmpeg refuses ends the list: FFmpeg then
// opens none of its members.
struct ConcatLine {
    enum class Kind { other, file, refused } kind = Kind::other;
    std::string name;
};
ConcatLine read_concat_line(std::string_view line);

// The names a DASH manifest gives its segments, relative to its folder: each BaseURL, and its
// templates (SegmentTemplate's initialization, media and index, SegmentList's SegmentURL media,
// an Initialization's sourceURL) with each representation's id for $RepresentationID$ and a
// "%d" field for $Number$, $Time$ and $Bandwidth$, beside each BaseURL that is a folder.
std::vector<std::string> manifest_files(std::string_view manifest);

// The files a filter graph's filters write by their options, positional ones too
// ("psnr=stats.log", "ssim=stats_file=s.log", "vidstabdetect" with its default name).
std::vector<std::string> graph_written_files(std::string_view graph);

// The files an encoder's own option list writes ("-x264-params stats=a.log:pass=1" writes
// a.log, a.log.temp, a.log.mbtree and a.log.mbtree.temp).
std::vector<std::string> encoder_params_files(std::string_view option, std::string_view value);

}

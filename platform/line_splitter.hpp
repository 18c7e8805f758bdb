#pragma once
// One stream of a child's output cut into lines: at each line feed and each carriage return
// (a segment after a carriage return is drawn over the one before it, as a terminal does),
// at most a limit of bytes kept of each (its start and its end), and UTF-8 repaired.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// Where a line goes: below the stream's previous line, or over it (after a carriage return,
// as a progress line is redrawn).
enum class Placement { below, over };

// One line of a child's output. The count of what was cut off travels beside the text, never
// in it, so nothing a child writes can pass for it.
struct OutputLine {
    // The whole line, or the start of a cut one.
    std::string text;
    // Bytes cut out of the middle; 0 when the line was kept whole.
    std::size_t dropped { 0 };
    // The end of a cut line, where a program says why it failed; empty when kept whole.
    std::string tail {};
    Placement placement { Placement::below };

    // The text as logged and shown: a cut line reads "<start> [line cut: N more bytes
    // dropped] <end>".
    std::string shown() const&;
    std::string shown() &&;
};

// The line kept to at most limit bytes of text and tail together: a longer one keeps its
// start and its end (a quarter of the limit), each cut on a character boundary, and counts
// the rest as dropped. Every road that cuts a line cuts it here.
OutputLine shortened(OutputLine line, std::size_t limit);

class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit);

    // Hands each line that data completes to emit(OutputLine).
    template<typename Emit>
    void feed(std::string_view data, Emit&& emit)
    {
        while (!data.empty()) {
            auto const end_at = data.find_first_of("\r\n");
            take(data.substr(0, end_at));
            if (end_at == std::string_view::npos)
                return;
            if (auto line = finish(data[end_at] == '\r' ? End::carriage_return : End::line_feed))
                emit(std::move(*line));
            data.remove_prefix(end_at + 1);
        }
    }

    // The end of the stream: a last piece without a line end is a line too.
    template<typename Emit>
    void end(Emit&& emit)
    {
        if (!m_line.empty() || m_cut)
            if (auto line = finish(End::line_feed))
                emit(std::move(*line));
        m_after_carriage_return = false;
    }

private:
    enum class End { line_feed, carriage_return };

    void take(std::string_view piece);
    // None for an empty segment that a carriage return ends or follows: it draws nothing
    // (the line feed of "\r\n" included).
    std::optional<OutputLine> finish(End end);

    std::size_t m_limit;
    std::size_t m_head_limit;
    std::size_t m_tail_limit;
    // The line while it fits; once cut, its start.
    std::string m_line;
    // Once cut, the last bytes so far.
    std::string m_tail;
    bool m_cut { false };
    std::size_t m_dropped { 0 };
    bool m_after_carriage_return { false };
};

}

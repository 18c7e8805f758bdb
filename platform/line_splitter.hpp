#pragma once
// One stream of a child's output cut into lines: without their line feed (and a carriage
// return right before it), at most a limit of bytes kept of each, and UTF-8 repaired.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::platform {

// One line of a child's output. The count of what was cut off travels beside the text, never
// in it, so nothing a child writes can pass for it.
struct OutputLine {
    std::string text;
    // Bytes past the limit that were dropped; 0 when the line was kept whole.
    std::size_t dropped { 0 };

    // The text as logged and shown: a cut line ends in " [line cut: N more bytes dropped]".
    std::string shown() const&;
    std::string shown() &&;
};

class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit);

    // Hands each line that data completes to emit(OutputLine).
    template<typename Emit>
    void feed(std::string_view data, Emit&& emit)
    {
        while (!data.empty()) {
            auto feed_at = data.find('\n');
            auto piece = data.substr(0, feed_at);
            take(piece);
            if (feed_at == std::string_view::npos)
                return;
            emit(finish());
            data.remove_prefix(feed_at + 1);
        }
    }

    // The end of the stream: a last piece without a line feed is a line too.
    template<typename Emit>
    void end(Emit&& emit)
    {
        if (!m_line.empty() || m_dropped > 0)
            emit(finish());
    }

private:
    void take(std::string_view piece);
    OutputLine finish();

    std::size_t m_limit;
    std::string m_line;
    std::size_t m_dropped { 0 };
    bool m_last_was_cr { false };
};

}

#include "platform/line_splitter.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace ombrix::platform {

namespace {

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cuts a sequence the limit broke off at the end, so a capped line does not end in U+FFFD.
void drop_broken_tail(std::string& line)
{
    std::size_t const from = line.size() > 3 ? line.size() - 3 : 0;
    for (std::size_t at = line.size(); at-- > from;) {
        if (is_continuation(line[at]))
            continue;
        auto const fault = find_utf8_fault(std::string_view(line).substr(at));
        if (fault && fault->index == 0 && fault->truncated)
            line.resize(at);
        return;
    }
}

// The bytes of a sequence whose start was cut off, so the end does not start with U+FFFD.
std::size_t broken_head(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && at < 3 && is_continuation(text[at]))
        ++at;
    return at;
}

std::string repaired(std::string line)
{
    return is_valid_utf8(line) ? std::move(line) : to_valid_utf8(line);
}

// The start of text in at most limit bytes, on a character boundary.
std::string_view head_of(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && is_continuation(text[end]))
        --end;
    return text.substr(0, end);
}

// The end of text in at most limit bytes, on a character boundary.
std::string_view tail_of(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    auto start = text.size() - limit;
    while (start < text.size() && is_continuation(text[start]))
        ++start;
    return text.substr(start);
}

}

std::string OutputLine::shown() const&
{
    return OutputLine(*this).shown();
}

std::string OutputLine::shown() &&
{
    if (dropped == 0)
        return std::move(text);
    text += fmt::format(" [line cut: {} more bytes dropped]", dropped);
    if (!tail.empty()) {
        text += ' ';
        text += tail;
    }
    return std::move(text);
}

OutputLine shortened(OutputLine line, std::size_t limit)
{
    if (line.text.size() + line.tail.size() <= limit)
        return line;
    std::size_t const whole = line.text.size() + line.tail.size() + line.dropped;
    std::string_view const text = line.text;
    auto const head = head_of(text, limit - limit / 4);
    // A line cut before keeps its end; a whole one gives its end from what the head leaves.
    std::string_view const rest = line.dropped > 0 ? std::string_view(line.tail) : text.substr(head.size());
    auto const tail = tail_of(rest, limit - head.size());
    return {
        .text = std::string(head),
        .dropped = whole - head.size() - tail.size(),
        .tail = std::string(tail),
        .placement = line.placement,
    };
}

LineSplitter::LineSplitter(std::size_t limit)
    : m_limit(std::max<std::size_t>(limit, 1))
    , m_head_limit(m_limit - m_limit / 4)
    , m_tail_limit(m_limit / 4)
{
}

void LineSplitter::take(std::string_view piece)
{
    if (!m_cut && m_line.size() + piece.size() <= m_limit) {
        m_line.append(piece);
        return;
    }
    if (!m_cut) {
        // Past the limit: the start stays, and what the start does not hold is the end so far.
        m_cut = true;
        std::size_t const room = m_head_limit > m_line.size() ? m_head_limit - m_line.size() : 0;
        auto const kept = std::min(room, piece.size());
        m_line.append(piece.substr(0, kept));
        piece.remove_prefix(kept);
        if (m_line.size() > m_head_limit) {
            m_tail.assign(m_line, m_head_limit);
            m_line.resize(m_head_limit);
        }
    }
    if (piece.size() >= m_tail_limit) {
        m_dropped += m_tail.size() + piece.size() - m_tail_limit;
        m_tail.assign(piece.substr(piece.size() - m_tail_limit));
        return;
    }
    m_tail.append(piece);
    if (m_tail.size() > m_tail_limit) {
        auto const over = m_tail.size() - m_tail_limit;
        m_dropped += over;
        m_tail.erase(0, over);
    }
}

std::optional<OutputLine> LineSplitter::finish(End end)
{
    bool const empty = !m_cut && m_line.empty();
    auto const placement = m_after_carriage_return ? Placement::over : Placement::below;
    std::optional<OutputLine> line;
    if (m_cut) {
        std::size_t const before = m_line.size() + m_tail.size();
        drop_broken_tail(m_line);
        m_tail.erase(0, broken_head(m_tail));
        m_dropped += before - m_line.size() - m_tail.size();
        line = OutputLine {
            .text = repaired(std::move(m_line)),
            .dropped = m_dropped,
            .tail = repaired(std::move(m_tail)),
            .placement = placement,
        };
    } else if (!empty || (!m_after_carriage_return && end == End::line_feed)) {
        line = OutputLine { .text = repaired(std::move(m_line)), .placement = placement };
    }
    m_line.clear();
    m_tail.clear();
    m_cut = false;
    m_dropped = 0;
    if (end == End::line_feed)
        m_after_carriage_return = false;
    else if (!empty)
        m_after_carriage_return = true;
    return line;
}

}

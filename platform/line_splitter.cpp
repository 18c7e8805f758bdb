#include "platform/line_splitter.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace ombrix::platform {

namespace {

// Cuts a sequence the limit broke off at the end, so a capped line does not end in U+FFFD.
void drop_broken_tail(std::string& line)
{
    std::size_t const from = line.size() > 3 ? line.size() - 3 : 0;
    for (std::size_t at = line.size(); at-- > from;) {
        if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80)
            continue;
        auto const fault = find_utf8_fault(std::string_view(line).substr(at));
        if (fault && fault->index == 0 && fault->truncated)
            line.resize(at);
        return;
    }
}

std::string repaired(std::string line)
{
    return is_valid_utf8(line) ? std::move(line) : to_valid_utf8(line);
}

}

std::string OutputLine::shown() const&
{
    return OutputLine(*this).shown();
}

std::string OutputLine::shown() &&
{
    if (dropped > 0)
        text += fmt::format(" [line cut: {} more bytes dropped]", dropped);
    return std::move(text);
}

LineSplitter::LineSplitter(std::size_t limit)
    : m_limit(std::max<std::size_t>(limit, 1))
{
}

void LineSplitter::take(std::string_view piece)
{
    if (piece.empty())
        return;
    m_last_was_cr = piece.back() == '\r';
    std::size_t room = m_limit > m_line.size() ? m_limit - m_line.size() : 0;
    std::size_t kept = std::min(room, piece.size());
    m_line.append(piece.substr(0, kept));
    m_dropped += piece.size() - kept;
}

OutputLine LineSplitter::finish()
{
    std::string line = std::move(m_line);
    m_line.clear();
    // A carriage return just past the limit is the line's end, not a lost byte.
    bool const only_cr_dropped = m_dropped == 1 && m_last_was_cr;
    if (m_dropped == 0 || only_cr_dropped) {
        if (!only_cr_dropped && !line.empty() && line.back() == '\r')
            line.pop_back();
        m_dropped = 0;
        m_last_was_cr = false;
        return { .text = repaired(std::move(line)) };
    }
    // The carriage return, if any, was among the dropped bytes.
    std::size_t dropped = m_dropped - (m_last_was_cr ? 1 : 0) + line.size();
    drop_broken_tail(line);
    dropped -= line.size();
    m_dropped = 0;
    m_last_was_cr = false;
    return { .text = repaired(std::move(line)), .dropped = dropped };
}

}

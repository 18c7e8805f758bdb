/*
 * Delivers one answer through a sink that is emptied before it is called, so a second answer does
 * nothing.
 */
#include "framework/ipc/invoke.hpp"

namespace ombrix::framework {

Reply::Reply(Sink sink)
    : m_sink(std::move(sink))
{
}

// A moved-from function object has an unspecified state, so other is emptied explicitly; its
// destructor must not reject the call.
Reply::Reply(Reply&& other) noexcept
    : m_sink(std::exchange(other.m_sink, nullptr))
{
}

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        if (m_sink)
            reject("request dropped without an answer");
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

Reply::~Reply()
{
    if (m_sink)
        reject("request dropped without an answer");
}

void Reply::resolve(nlohmann::json const& value)
{
    // Bytes that are not UTF-8 become replacement characters, where a strict dump would throw.
    resolve_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::resolve_json_text(std::string json_text)
{
    if (auto sink = std::exchange(m_sink, nullptr))
        sink(true, std::move(json_text));
}

void Reply::reject(std::string message)
{
    if (auto sink = std::exchange(m_sink, nullptr))
        sink(false, std::move(message));
}

}

/*
 * Forwards calls on a handle to the Impl it shares with its copies, which keep that Impl alive. A
 * default-constructed handle has no Impl, so each call tests for one first and otherwise does
 * nothing. Payloads are taken by value and moved on, so a caller that moves its JSON in pays for
 * no copy here.
 */
#include "framework/app/app_handle.hpp"

#include "framework/app/app_handle_impl.hpp"

namespace ombrix::framework {

AppHandle::AppHandle(std::shared_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

void AppHandle::emit(std::string_view event, nlohmann::json payload) const
{
    if (m_impl)
        m_impl->emit(event, std::move(payload));
}

void AppHandle::emit_json_text(std::string_view event, std::string payload_json) const
{
    if (m_impl)
        m_impl->emit_json_text(event, std::move(payload_json));
}

void AppHandle::emit_json_text(std::string_view event, std::string payload_json, std::shared_ptr<EventBacklog> backlog) const
{
    if (m_impl)
        m_impl->emit_json_text(event, std::move(payload_json), std::move(backlog));
}

void AppHandle::emit_when_heard(std::string_view event, std::string payload_json) const
{
    if (m_impl)
        m_impl->emit_when_heard(event, std::move(payload_json));
}

void AppHandle::post(std::function<void()> fn) const
{
    if (m_impl)
        m_impl->post(std::move(fn));
}

void AppHandle::unminimize(std::string_view label) const
{
    // The three window calls differ only in the WindowOp they pass to window_op.
    if (m_impl)
        m_impl->window_op(label, WindowOp::Unminimize);
}

void AppHandle::show(std::string_view label) const
{
    if (m_impl)
        m_impl->window_op(label, WindowOp::Show);
}

void AppHandle::set_focus(std::string_view label) const
{
    if (m_impl)
        m_impl->window_op(label, WindowOp::SetFocus);
}

}

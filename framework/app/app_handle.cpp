#include "framework/app/app_handle.hpp"

namespace ombrix::framework {

// Filled by the window layer; a default handle does nothing.
struct AppHandle::Impl {
    virtual ~Impl() = default;
    virtual void emit(std::string_view, nlohmann::json) = 0;
    virtual void post(std::function<void()>) = 0;
    virtual void window_op(std::string_view label, int op) = 0;
};

AppHandle::AppHandle(std::shared_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

void AppHandle::emit(std::string_view event, nlohmann::json payload) const
{
    if (m_impl)
        m_impl->emit(event, std::move(payload));
}

void AppHandle::post(std::function<void()> fn) const
{
    if (m_impl)
        m_impl->post(std::move(fn));
}

void AppHandle::unminimize(std::string_view label) const
{
    if (m_impl)
        m_impl->window_op(label, 0);
}

void AppHandle::show(std::string_view label) const
{
    if (m_impl)
        m_impl->window_op(label, 1);
}

void AppHandle::set_focus(std::string_view label) const
{
    if (m_impl)
        m_impl->window_op(label, 2);
}

}

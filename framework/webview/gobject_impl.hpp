#pragma once
// GObject handles that unref themselves and signal connections that end with their owner.
// Toolkit code only: included by .cpp files of the framework, never by a public header.

#include <glib-object.h>
#include <memory>
#include <utility>

namespace ombrix::framework {

template<typename T>
struct GObjectDeleter {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};

// Owns one reference.
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Takes a reference of its own to an object somebody else owns.
template<typename T>
GObjectPtr<T> retain(T* object)
{
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// One handler on one instance, disconnected when the connection ends. The instance may go
// first (a widget destroyed by the toolkit): a weak reference tells, so nothing is touched
// after it is gone.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, char const* signal, GCallback callback, gpointer data)
        : m_instance(std::make_unique<GWeakRef>())
    {
        g_weak_ref_init(m_instance.get(), instance);
        m_id = g_signal_connect(instance, signal, callback, data);
    }
    SignalConnection(SignalConnection&& other) noexcept
        : m_instance(std::move(other.m_instance))
        , m_id(std::exchange(other.m_id, 0))
    {
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            m_instance = std::move(other.m_instance);
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect()
    {
        if (!m_instance)
            return;
        if (gpointer instance = g_weak_ref_get(m_instance.get())) {
            if (m_id && g_signal_handler_is_connected(instance, m_id))
                g_signal_handler_disconnect(instance, m_id);
            g_object_unref(instance);
        }
        g_weak_ref_clear(m_instance.get());
        m_instance.reset();
        m_id = 0;
    }

private:
    std::unique_ptr<GWeakRef> m_instance;
    gulong m_id = 0;
};

}

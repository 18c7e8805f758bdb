/*
 * A move-only owner that closes its descriptor when destroyed or given another; a negative number
 * means it holds none.
 */
#pragma once
// An owned file descriptor.

#include <utility>

namespace ombrix::platform {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    // The caller must close what this returns: the destructor then finds -1 and does nothing.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd { -1 };
};

}

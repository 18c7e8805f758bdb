/*
 * Replaces the held descriptor, closing the old one first.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace ombrix::platform {

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

}

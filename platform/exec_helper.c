// Runs inside the sandbox in place of the child, and execs it: bubblewrap would only print
// an exec's failure (and run a file without "#!" through /bin/sh), so this hands the errno
// back. Over the socket on descriptor 5 the parent gets the reading end of a pipe whose
// writing end only this process holds: it closes with a successful exec, or carries the
// errno of a failed one.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

enum { image_fd = 4, report_fd = 5, failed = 127 };

int main(int argc, char** argv, char** envp)
{
    if (argc < 2)
        return failed;
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0)
        return failed;
    char byte = 0;
    struct iovec io = { .iov_base = &byte, .iov_len = 1 };
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message = { .msg_iov = &io, .msg_iovlen = 1, .msg_control = control.bytes, .msg_controllen = sizeof control.bytes };
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &status[0], sizeof(int));
    while (sendmsg(report_fd, &message, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR)
            return failed;
    }
    close(status[0]);
    close(report_fd);
    close(image_fd);
    execve(argv[1], argv + 1, envp);
    int const error = errno;
    ssize_t written;
    do {
        written = write(status[1], &error, sizeof error);
    } while (written < 0 && errno == EINTR);
    return failed;
}

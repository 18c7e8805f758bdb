// Runs inside the sandbox in place of the child, and execs it: bubblewrap would only print
// an exec's failure (and run a file without "#!" through /bin/sh), so this hands the errno
// back. Over the socket on descriptor 5 the parent gets the reading end of a pipe whose
// writing end only this process holds: it closes with a successful exec, or carries the
// errno of a failed step (and the path, for a bind).
//
// Before the exec it makes the machine's /dev and the mounts below it but the shared memory
// read-only, but for their devices, and binds every path of the NUL-separated list on
// descriptor 6 read-only over itself, with the whole tree below it: the old entries of the
// folders the child may write in. The kernel's own calls cost tens of microseconds a bind,
// where each of bubblewrap's walks the mount table. It then drops every capability, so the
// child can neither undo a bind nor make one.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

enum { arguments_fd = 3, image_fd = 4, report_fd = 5, kept_fd = 6, failed = 127 };

static int status_fd = -1;

// The step that failed, as the parent reads it (platform/process.cpp).
enum step { step_exec = 0, step_keep = 1, step_list = 2, step_capabilities = 3 };

// errno and the step, then the path a bind was for.
static void report(int error, int step, char const* path)
{
    int head[2] = { error, step };
    struct iovec parts[2] = { { .iov_base = head, .iov_len = sizeof head }, { .iov_base = (void*)path, .iov_len = 0 } };
    if (path) {
        size_t length = strlen(path);
        // One write below PIPE_BUF arrives whole.
        parts[1].iov_len = length < 4000 ? length : 4000;
    }
    ssize_t written;
    do {
        written = writev(status_fd, parts, path ? 2 : 1);
    } while (written < 0 && errno == EINTR);
}

static char* read_all(int fd, size_t* size)
{
    size_t capacity = 1 << 16;
    size_t used = 0;
    char* text = malloc(capacity + 1);
    for (;;) {
        if (!text)
            return NULL;
        ssize_t got = read(fd, text + used, capacity - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            free(text);
            return NULL;
        }
        if (got == 0)
            break;
        used += (size_t)got;
        if (used == capacity) {
            capacity *= 2;
            char* grown = realloc(text, capacity + 1);
            if (!grown)
                free(text);
            text = grown;
        }
    }
    text[used] = '\0';
    *size = used;
    return text;
}

// A detached clone of the tree at path, read-only throughout; the mount's other flags (nosuid,
// nodev, noexec, atime, locked in a user namespace) stay as they are. -1 with *error set, or
// with 0 for a path gone since the list was made, which holds nothing to keep.
static int clone_tree(char const* path, int* error)
{
    int tree = (int)syscall(SYS_open_tree, AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
    if (tree < 0) {
        *error = errno == ENOENT ? 0 : errno;
        return -1;
    }
    struct mount_attr attributes = { .attr_set = MOUNT_ATTR_RDONLY };
    if (syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
        *error = errno;
        close(tree);
        return -1;
    }
    return tree;
}

static int read_only(char const* path)
{
    struct mount_attr attributes = { .attr_set = MOUNT_ATTR_RDONLY };
    if (syscall(SYS_mount_setattr, AT_FDCWD, path, 0, &attributes, sizeof attributes) != 0 && errno != ENOENT) {
        report(errno, step_keep, path);
        return -1;
    }
    return 0;
}

static int at_or_below(char const* path, char const* root)
{
    size_t const length = strlen(root);
    return strncmp(path, root, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// A mount point as /proc/self/mountinfo writes it, its blanks and backslashes as "\ooo".
static void unescape(char* text)
{
    char* to = text;
    for (char const* from = text; *from; ++to) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' && from[3] >= '0' && from[3] <= '7') {
            *to = (char)((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 4;
        } else {
            *to = *from++;
        }
    }
    *to = '\0';
}

// The machine's /dev, there for its devices, read-only with every mount below it (message
// queues, huge pages, terminals): no entry is made, changed or removed there, while a device
// is still written (a read-only mount refuses that to files, folders and links alone). The
// shared memory is laid out already: read-only but where the command writes there.
static int seal_devices(void)
{
    if (read_only("/dev") != 0)
        return -1;
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (!mounts) {
        report(errno, step_keep, "/proc/self/mountinfo");
        return -1;
    }
    char* line = NULL;
    size_t capacity = 0;
    int result = 0;
    while (result == 0 && getline(&line, &capacity, mounts) > 0) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        char* point = line;
        for (int field = 0; field < 4 && point; ++field) {
            point = strchr(point, ' ');
            if (point)
                ++point;
        }
        char* end = point ? strchr(point, ' ') : NULL;
        if (!end)
            continue;
        *end = '\0';
        unescape(point);
        if (at_or_below(point, "/dev") && strcmp(point, "/dev") != 0 && !at_or_below(point, "/dev/shm"))
            result = read_only(point);
    }
    free(line);
    fclose(mounts);
    return result;
}

// Every clone is taken before any is mounted, as many at once as descriptors allow: a clone
// looks at each mount below the folder's own, and mounted one by one, each bind would make
// the next clone's walk longer (a folder of thousands of old files cost quadratic time).
static int keep_all(void)
{
    size_t size = 0;
    char* list = read_all(kept_fd, &size);
    if (!list) {
        report(errno ? errno : ENOMEM, step_list, NULL);
        return -1;
    }
    size_t count = 0;
    for (size_t at = 0; at < size; at += strlen(list + at) + 1)
        ++count;
    char const** paths = malloc((count ? count : 1) * sizeof *paths);
    int* trees = malloc((count ? count : 1) * sizeof *trees);
    if (!paths || !trees) {
        report(ENOMEM, step_list, NULL);
        return -1;
    }
    count = 0;
    for (size_t at = 0; at < size; at += strlen(list + at) + 1)
        if (list[at] != '\0')
            paths[count++] = list + at;
    // The child gets the limit we were given back before the exec.
    struct rlimit given;
    int const limited = getrlimit(RLIMIT_NOFILE, &given) == 0;
    size_t batch = 1;
    if (limited) {
        struct rlimit raised = given;
        raised.rlim_cur = given.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            raised = given;
        if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur > count + 64)
            batch = count ? count : 1;
        else if (raised.rlim_cur > 64 + 1)
            batch = raised.rlim_cur - 64;
    }
    int failure = 0;
    for (size_t from = 0; from < count && !failure; from += batch) {
        size_t const to = from + batch < count ? from + batch : count;
        size_t made = from;
        for (; made < to; ++made) {
            int error = 0;
            trees[made] = clone_tree(paths[made], &error);
            if (trees[made] < 0 && error != 0) {
                report(error, step_keep, paths[made]);
                failure = 1;
                break;
            }
        }
        for (size_t i = from; i < made; ++i) {
            if (trees[i] < 0)
                continue;
            // Gone since its clone was taken (another program removed it meanwhile): as one
            // gone before, nothing is left there to keep.
            if (!failure && syscall(SYS_move_mount, trees[i], "", AT_FDCWD, paths[i], MOVE_MOUNT_F_EMPTY_PATH) != 0 && errno != ENOENT) {
                report(errno, step_keep, paths[i]);
                failure = 1;
            }
            close(trees[i]);
        }
    }
    if (limited)
        setrlimit(RLIMIT_NOFILE, &given);
    free(trees);
    free(paths);
    free(list);
    return failure ? -1 : 0;
}

// Nothing left to the child: no capability now, none to take back, none an exec would give.
static int drop_capabilities(void)
{
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        return errno;
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return errno;
    struct __user_cap_header_struct header = { .version = _LINUX_CAPABILITY_VERSION_3, .pid = 0 };
    struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3];
    memset(none, 0, sizeof none);
    if (syscall(SYS_capset, &header, none) != 0)
        return errno;
    return 0;
}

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
    close(arguments_fd);
    status_fd = status[1];
    if (seal_devices() != 0 || keep_all() != 0)
        return failed;
    close(kept_fd);
    int const dropped = drop_capabilities();
    if (dropped != 0) {
        report(dropped, step_capabilities, NULL);
        return failed;
    }
    execve(argv[1], argv + 1, envp);
    report(errno, step_exec, NULL);
    return failed;
}

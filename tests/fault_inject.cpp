// A preload library that injects faults into decrypt's I/O, on its input and
// output descriptors only, as set by the environment:
//   FAULT_INPUT, FAULT_OUTPUT   the paths whose descriptors are affected
//   FAULT_READ, FAULT_WRITE     comma-separated: short=N (move at most N
//                               bytes per call), eintr (every other call is
//                               interrupted first), fail_at=N:ERRNO (the Nth
//                               call fails), ERRNO being EIO or ENOSPC
//   FAULT_CLOSE                 fail=ERRNO: closing the output fails (after
//                               the descriptor is really closed, as on NFS)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct fault_plan {
    size_t short_size = 0; // 0: no limit
    bool eintr = false;
    long fail_at = 0; // 0: never
    int fail_errno = 0;
    long calls = 0;
    bool interrupted_last = false;
};

int errno_named(const char *name)
{
    if (strncmp(name, "ENOSPC", 6) == 0)
        return ENOSPC;
    return EIO;
}

fault_plan plan_from(const char *variable)
{
    fault_plan plan;
    const char *setting = getenv(variable);
    for (const char *p = setting; p != nullptr && *p != '\0';) {
        if (strncmp(p, "short=", 6) == 0)
            plan.short_size = strtoul(p + 6, nullptr, 10);
        else if (strncmp(p, "eintr", 5) == 0)
            plan.eintr = true;
        else if (strncmp(p, "fail_at=", 8) == 0) {
            char *end;
            plan.fail_at = strtol(p + 8, &end, 10);
            plan.fail_errno = errno_named(*end == ':' ? end + 1 : "EIO");
        }
        p = strchr(p, ',');
        if (p != nullptr)
            ++p;
    }
    return plan;
}

fault_plan read_plan, write_plan;
int close_errno = 0;
int input_fd = -1, output_fd = -1;
bool initialised = false;

void initialise()
{
    if (initialised)
        return;
    initialised = true;
    read_plan = plan_from("FAULT_READ");
    write_plan = plan_from("FAULT_WRITE");
    const char *close_setting = getenv("FAULT_CLOSE");
    if (close_setting != nullptr && strncmp(close_setting, "fail=", 5) == 0)
        close_errno = errno_named(close_setting + 5);
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note_open(const char *path, int fd)
{
    initialise();
    if (fd < 0)
        return;
    const char *in = getenv("FAULT_INPUT");
    const char *out = getenv("FAULT_OUTPUT");
    if (in != nullptr && strcmp(path, in) == 0)
        input_fd = fd;
    else if (out != nullptr && strcmp(path, out) == 0)
        output_fd = fd;
}

// -1 with errno set when the plan says this call fails; 0 to go on with at
// most *size bytes.
int apply(fault_plan &plan, size_t *size)
{
    if (plan.eintr && !plan.interrupted_last) {
        plan.interrupted_last = true;
        errno = EINTR;
        return -1;
    }
    plan.interrupted_last = false;
    ++plan.calls;
    if (plan.fail_at != 0 && plan.calls == plan.fail_at) {
        errno = plan.fail_errno;
        return -1;
    }
    if (plan.short_size != 0 && *size > plan.short_size)
        *size = plan.short_size;
    return 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const int fd = next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
    note_open(path, fd);
    return fd;
}

// A program built with 64-bit file offsets calls open64; on a 64-bit host the
// two are one function.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

ssize_t read(int fd, void *buffer, size_t size)
{
    initialise();
    if (fd == input_fd && input_fd >= 0 && apply(read_plan, &size) != 0)
        return -1;
    return next<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    initialise();
    if (fd == output_fd && output_fd >= 0 && apply(write_plan, &size) != 0)
        return -1;
    return next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buffer, size);
}

int close(int fd)
{
    initialise();
    const int result = next<int (*)(int)>("close")(fd);
    if (fd == output_fd && output_fd >= 0) {
        output_fd = -1;
        if (close_errno != 0) {
            errno = close_errno;
            return -1;
        }
    }
    if (fd == input_fd)
        input_fd = -1;
    return result;
}
}

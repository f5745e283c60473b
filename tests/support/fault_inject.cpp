// A preload library that injects faults into decrypt's I/O, on the
// descriptors of two chosen files only, as set by the environment:
//   FAULT_INPUT, FAULT_OUTPUT   the paths whose reads and writes are affected
//   FAULT_READ, FAULT_WRITE     comma-separated: short=N (move at most N
//                               bytes per call), eintr (every other call is
//                               interrupted first), fail_at=N:ERRNO (the Nth
//                               call fails), zero_at=N (the Nth call moves
//                               nothing and returns 0), ERRNO being EIO or
//                               ENOSPC
//   FAULT_CLOSE                 fail=ERRNO: closing the output fails (after
//                               the descriptor is really closed, as on NFS)
//   FAULT_REPORT                a file that gets "injected N" at exit: how
//                               many calls a fault changed
// A setting it does not know ends the program at once with status 97 and
// says so on standard error: a misspelt fault must not pass for no fault.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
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
    long zero_at = 0; // 0: never
    long calls = 0;
    bool interrupted_last = false;
};

long injected = 0;

[[noreturn]] void refuse(const char *variable, const char *setting)
{
    dprintf(2, "fault_inject: %s: cannot use '%s'\n", variable, setting);
    _exit(97);
}

int errno_named(const char *variable, const char *name)
{
    if (strcmp(name, "ENOSPC") == 0)
        return ENOSPC;
    if (strcmp(name, "EIO") == 0)
        return EIO;
    refuse(variable, name);
}

// A positive count, the whole of text.
long count_of(const char *variable, const char *text)
{
    char *end;
    const long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || n <= 0)
        refuse(variable, text);
    return n;
}

fault_plan plan_from(const char *variable)
{
    fault_plan plan;
    const char *setting = getenv(variable);
    if (setting == nullptr)
        return plan;
    char copy[256];
    if (strlen(setting) >= sizeof copy)
        refuse(variable, setting);
    strcpy(copy, setting);
    char *saved = nullptr;
    for (char *item = strtok_r(copy, ",", &saved); item != nullptr;
         item = strtok_r(nullptr, ",", &saved)) {
        if (strncmp(item, "short=", 6) == 0) {
            plan.short_size = static_cast<size_t>(count_of(variable, item + 6));
        } else if (strcmp(item, "eintr") == 0) {
            plan.eintr = true;
        } else if (strncmp(item, "zero_at=", 8) == 0) {
            plan.zero_at = count_of(variable, item + 8);
        } else if (strncmp(item, "fail_at=", 8) == 0) {
            char *colon = strchr(item + 8, ':');
            if (colon == nullptr)
                refuse(variable, item);
            *colon = '\0';
            plan.fail_at = count_of(variable, item + 8);
            plan.fail_errno = errno_named(variable, colon + 1);
        } else {
            refuse(variable, item);
        }
    }
    return plan;
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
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
    if (close_setting != nullptr && *close_setting != '\0') {
        if (strncmp(close_setting, "fail=", 5) != 0)
            refuse("FAULT_CLOSE", close_setting);
        close_errno = errno_named("FAULT_CLOSE", close_setting + 5);
    }
}

// Runs at the program's exit, after main has returned.
__attribute__((destructor)) void report()
{
    const char *path = getenv("FAULT_REPORT");
    if (path == nullptr)
        return;
    const int fd =
        next<int (*)(const char *, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dprintf(fd, "injected %ld\n", injected);
        next<int (*)(int)>("close")(fd);
    }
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

enum class verdict { go_on, fail, move_nothing };

// Whether this call fails (errno set), moves nothing, or goes on with at
// most *size bytes.
verdict apply(fault_plan &plan, size_t *size)
{
    if (plan.eintr && !plan.interrupted_last) {
        plan.interrupted_last = true;
        ++injected;
        errno = EINTR;
        return verdict::fail;
    }
    plan.interrupted_last = false;
    ++plan.calls;
    if (plan.fail_at != 0 && plan.calls == plan.fail_at) {
        ++injected;
        errno = plan.fail_errno;
        return verdict::fail;
    }
    if (plan.zero_at != 0 && plan.calls == plan.zero_at && *size > 0) {
        ++injected;
        return verdict::move_nothing;
    }
    if (plan.short_size != 0 && *size > plan.short_size) {
        ++injected;
        *size = plan.short_size;
    }
    return verdict::go_on;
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
    if (fd == input_fd && input_fd >= 0) {
        const verdict v = apply(read_plan, &size);
        if (v != verdict::go_on)
            return v == verdict::fail ? -1 : 0;
    }
    return next<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    initialise();
    if (fd == output_fd && output_fd >= 0) {
        const verdict v = apply(write_plan, &size);
        if (v != verdict::go_on)
            return v == verdict::fail ? -1 : 0;
    }
    return next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buffer, size);
}

int close(int fd)
{
    initialise();
    const int result = next<int (*)(int)>("close")(fd);
    if (fd == output_fd && output_fd >= 0) {
        output_fd = -1;
        if (close_errno != 0) {
            ++injected;
            errno = close_errno;
            return -1;
        }
    }
    if (fd == input_fd)
        input_fd = -1;
    return result;
}
}

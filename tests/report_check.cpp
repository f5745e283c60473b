// resetcheck's reading of the driver's report, on the target's own CPU and
// byte order: read_button_report against a driver of this file's, reached
// through the linker's --wrap of open, ioctl and close. The driver writes
// the record as the kernel's does, two 32-bit words in the CPU's own byte
// order, field by field; the program must read back exactly what was
// written, with the fixed request number, on little- and big-endian builds
// alike (user-mode emulation refuses the real query, so the tables cannot
// show this there). Written over the C library only, like the programs.
#include "button_device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int DEVICE_FD = 42;
constexpr unsigned long EXPECTED_REQUEST = 0x80046b04UL;

int32_t next_id, next_state;
unsigned long seen_request;
int seen_flags;

int fake_open(const char *path, int flags)
{
    seen_flags = flags;
    if (strcmp(path, "/dev/buttons") != 0) {
        errno = ENOENT;
        return -1;
    }
    return DEVICE_FD;
}

} // namespace

extern "C" {
int __wrap_open(const char *path, int flags, ...)
{
    return fake_open(path, flags);
}
int __wrap_open64(const char *path, int flags, ...)
{
    return fake_open(path, flags);
}
// The request in whichever integer type the C library declares; the
// record's address follows it.
int __wrap_ioctl(int fd, unsigned long request, ...)
{
    seen_request = static_cast<uint32_t>(request);
    if (fd != DEVICE_FD)
        return -1;
    va_list args;
    va_start(args, request);
    auto *record = static_cast<int32_t *>(va_arg(args, void *));
    va_end(args);
    // As the kernel's copy_to_user of a struct { s32 button_id; s32 state; }.
    record[0] = next_id;
    record[1] = next_state;
    return 0;
}
int __wrap_close(int)
{
    return 0;
}
}

int main()
{
    const int32_t cases[][2] = {{2, 2}, {2, 0}, {1, 2}, {0x01020304, -2}, {INT32_MIN, INT32_MAX}};
    int failures = 0;
    for (const auto &c : cases) {
        next_id = c[0];
        next_state = c[1];
        resetcheck::button_report report{};
        const int result = resetcheck::read_button_report(report);
        if (result != 0 || report.button_id != c[0] || report.state != c[1] ||
            seen_request != EXPECTED_REQUEST || (seen_flags & O_ACCMODE) != O_RDWR) {
            printf("FAIL the driver wrote %d, %d; read_button_report gave %d: %d, %d "
                   "(request %#lx, flags %#x)\n",
                   static_cast<int>(c[0]), static_cast<int>(c[1]), result,
                   static_cast<int>(report.button_id), static_cast<int>(report.state), seen_request,
                   static_cast<unsigned>(seen_flags));
            ++failures;
        }
    }
    printf("report: %d driver records, %d read otherwise than written\n",
           static_cast<int>(sizeof cases / sizeof cases[0]), failures);
    return failures == 0 ? 0 : 1;
}

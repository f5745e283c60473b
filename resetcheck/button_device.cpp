// resetcheck's whole contact with the buttons driver: make sure the node is
// there, then one open, one query, one close.
#include "button_device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace resetcheck {
namespace {

constexpr int DEVICE_PATH_SIZE = 32;
// The format with "%s" replaced by the name, and its NUL.
static_assert(sizeof DEVICE_PATH_FORMAT - sizeof "%s" + sizeof DEVICE_NAME <= DEVICE_PATH_SIZE,
              "the device path must fit its buffer");

// glibc declares ioctl's request as unsigned long, musl and POSIX as int; the
// kernel takes its 32 bits as they are, so hand the number over in whichever
// type this C library declares.
template <typename Request>
[[nodiscard]] constexpr Request ioctl_request(int (*)(int, Request, ...), unsigned long request)
{
    return static_cast<Request>(request);
}

struct device_path {
    char text[DEVICE_PATH_SIZE];
    device_path() { snprintf(text, sizeof text, DEVICE_PATH_FORMAT, DEVICE_NAME); }
};

} // namespace

int ensure_button_node()
{
    const device_path path;
    struct stat st;
    // Whatever stands at the path is used as found: an integrator may have
    // put a differently numbered node or a link there on purpose.
    if (stat(path.text, &st) == 0)
        return 0;

    printf("/dev/%s file does not exist creating it\n", DEVICE_NAME);
    if (mknod(path.text, BUTTONS_NODE_MODE, makedev(BUTTONS_MAJOR, BUTTONS_MINOR)) == 0)
        return 0;

    // Two runs started together can both miss the node; the one that loses
    // the race fails with EEXIST although the node is there now. A dangling
    // link still fails here, since stat follows it.
    if (stat(path.text, &st) == 0)
        return 0;
    return -1;
}

int read_button_report(button_report &report)
{
    const device_path path;
    const int fd = open(path.text, O_RDWR);
    if (fd < 0) {
        printf("Error opening file '%s' errno = %d\n", path.text, errno);
        return -1;
    }
    printf("Opened %s with fd %d\n", path.text, fd);

    const int result = ioctl(fd, ioctl_request(ioctl, BUTTONS_IOC_READ), &report);
    close(fd);
    if (result < 0) {
        puts("Error in ioctl");
        return -1;
    }
    return 0;
}

} // namespace resetcheck

// The buttons driver's interface as resetcheck sees it: the device node,
// the state query and the record the query fills.
#ifndef RESETCHECK_BUTTON_DEVICE_H
#define RESETCHECK_BUTTON_DEVICE_H

#include <stdint.h>
#include <sys/stat.h>

namespace resetcheck {

// The node is created under /dev with this name when it is missing.
constexpr const char DEVICE_NAME[] = "buttons";
constexpr const char DEVICE_PATH_FORMAT[] = "/dev/%s";

// The driver's fixed character device number.
constexpr unsigned BUTTONS_MAJOR = 254;
constexpr unsigned BUTTONS_MINOR = 0;

// World-accessible, as the start-up scripts expect; the driver's
// documentation gives the mode word as 0x21FF.
constexpr mode_t BUTTONS_NODE_MODE = S_IFCHR | 0777;
static_assert(BUTTONS_NODE_MODE == 0x21FF, "a character device, permission bits 0777");

// The driver's state query. Its size field says 4 although the record is 8
// bytes; the driver answers this exact number, so it must never be
// recomputed from sizeof(button_report) (that would give 0x80086b04).
constexpr unsigned long BUTTONS_IOC_READ = 0x80046b04UL;

// Filled by the driver, field by field, in this order.
struct button_report {
    int32_t button_id;
    int32_t state;
};
static_assert(sizeof(button_report) == 8, "the driver writes two 32-bit fields");

// 0 when the node exists afterwards, -1 when it was missing and could not be
// created.
[[nodiscard]] int ensure_button_node();

// 0 when report holds the driver's answer, -1 when the open or the query
// failed. The device is closed again on every path.
[[nodiscard]] int read_button_report(button_report &report);

} // namespace resetcheck

#endif

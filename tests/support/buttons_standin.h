// A stand-in for the kernel's buttons driver, for running the real resetcheck
// binary at its fixed paths without touching this machine's /dev or /usr/bin
// and without ever reaching a driver of this machine.
//
// The binary runs in a private mount namespace where /dev and /usr/bin are
// test directories, mounted nodev, under run_program's supervisor. The
// stand-in answers the program's open of /dev/buttons when that is
// character device 254:0 by returning a descriptor of its own, answers the
// state query on that descriptor by writing the scripted report into the
// program's memory, and refuses every other open that would reach a device
// (paths resolved as the program sees them, links and all) and every ioctl
// on a descriptor it did not return, so nothing passes through to a real
// driver. The one exception is /dev/null when it is the null device (1:3):
// it is answered with this machine's own. A write to the device's descriptor
// is refused and counted: the program must only query the driver.
#pragma once

#include "run_program.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace testing_support {

struct driver_script {
    bool registered = true; // false: no driver behind 254:0 (the open fails with ENXIO)
    int open_errno = 0;     // the open fails with this errno
    int query_errno = 0;    // the query fails with this errno
    int32_t button_id = 0;
    int32_t state = 0;
    bool race_mknod = false; // the node appears just before the program's mknod
    int fsync_errno = 0;     // every fsync fails with this errno (after syncing)
    // The file system's part: a directory's fsync, or the open of /usr/bin
    // as a directory (O_DIRECTORY), fails with this errno.
    int directory_fsync_errno = 0;
    int directory_open_errno = 0;
    // When set, the marker's path (a link) is pointed here at the first
    // fsync, once the marker is made: its directory's path given to another.
    std::string relink_marker_to{};
    // ... or at the marker's open instead, after its directory was opened.
    bool relink_at_open = false;
    bool hold_answer = false; // the query never returns: the program is killed in it
    size_t report_bytes = 8;  // how much of the record the query writes (a driver's fault)
    // The record's memory holds 0xA5 bytes before the program can clear it:
    // a first run, without address randomisation, tells where the record
    // is; the second, the one reported, has it filled at its first write.
    bool poisoned_record = false;
};

struct sandbox_layout {
    std::string dev{};     // bound over /dev
    std::string usr_bin{}; // bound over /usr/bin
    // When set, an empty directory that the program runs in as its "/": a
    // copy of this root (tests/support/sandbox.h), so that what it makes in "/"
    // lands in the test's directory.
    std::string root{};
    bool dev_read_only = false;
    bool usr_bin_read_only = false;
    mode_t umask_value = 022;
    int stdout_fd = -1;       // -1: collected into the result
    bool reader_gone = false; // standard output a pipe whose reader has gone
    // Started with these standard descriptors closed; the test's /dev then
    // holds a null device (1:3), which the stand-in serves as the real one.
    bool stdin_closed = false;
    bool stdout_closed = false;
    bool stderr_closed = false;
    bool no_dev_null = false; // /dev without a null device, as early in a boot
    // The root directory cannot be opened (a user in a root of mode 0711),
    // so nothing can stand in for a closed standard descriptor.
    bool root_unreadable = false;
    // Standard output a log at the file size limit (ulimit -f): every write
    // to it raises SIGXFSZ and fails.
    bool stdout_at_size_limit = false;
};

// A file as the device and inode number that name it.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &other) const { return dev == other.dev && ino == other.ino; }
};
file_id id_of(const std::string &path); // {0, 0} when there is none
// What fsync_files holds for a sync() of every file system.
constexpr file_id EVERY_FILE = {static_cast<dev_t>(-1), static_cast<ino_t>(-1)};
void PrintTo(const file_id &id, std::ostream *os);

struct standin_result {
    run_result run;
    int queries = 0;                  // state queries the stand-in answered or failed
    int injected_fd = -1;             // the program's descriptor for the device, if served
    int open_flags = -1;              // the flags of the program's open of the device
    std::vector<file_id> fsync_files; // what each fsync (or sync) named, in order
    int device_writes = 0;            // writes to the device's descriptor, each refused
    uint64_t report_address = 0;      // where the program's query asked the record written
    bool record_poisoned = false;     // driver_script::poisoned_record took effect
};

standin_result run_with_standin(const std::vector<std::string> &argv, const sandbox_layout &layout,
                                const driver_script &script);

} // namespace testing_support

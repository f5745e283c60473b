// A stand-in for the kernel's buttons driver, for running the real resetcheck
// binary at its fixed paths without touching this machine's /dev or /usr/bin
// and without reaching whatever driver owns character major 254 here.
//
// The binary runs in a private mount namespace where /dev and /usr/bin are
// test directories, under a seccomp user-notification filter installed just
// before exec. The test process supervises it: it answers the open of
// /dev/buttons when that is character device 254:0 by injecting a descriptor
// of its own, answers the state query on that descriptor by writing the
// scripted report into the program's memory, and refuses every other open of
// a device node there, so nothing passes through to a real driver.
#pragma once

#include "run_program.h"

#include <cstdint>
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
};

struct sandbox_layout {
    std::string dev;     // bound over /dev
    std::string usr_bin; // bound over /usr/bin
    bool dev_read_only = false;
    bool usr_bin_read_only = false;
    mode_t umask_value = 022;
    int stdout_fd = -1; // -1: collected into the result
};

struct standin_result {
    run_result run;
    int queries = 0;                   // state queries the stand-in answered or failed
    int injected_fd = -1;              // the program's descriptor for the device, if served
    int open_flags = -1;               // the flags of the program's open of the device
    int fsyncs = 0;                    // fsync calls the program made
    std::vector<int> fds_open_at_exit; // beyond 0, 1 and 2
};

// Empty when the sandbox can run here; otherwise why not.
std::string sandbox_unavailable_reason();

standin_result run_with_standin(const std::vector<std::string> &argv, const sandbox_layout &layout,
                                const driver_script &script);

} // namespace testing_support

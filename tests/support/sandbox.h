// The sandbox the tests run a program in: a private mount namespace (in a
// user namespace of its own without root) under the seccomp supervisor.
#pragma once

#include <string>

namespace testing_support {

// A private mount namespace for the calling process; without root, inside a
// user namespace of its own.
bool enter_private_mounts();

// In a run's child (run_options::in_child): a private mount namespace whose
// /dev is an empty tmpfs, as early in a boot, before /dev is filled; the
// child ends with status 120 when it cannot be had.
void with_an_empty_dev();

// Makes the empty directory `root` a copy of this root that a chroot can
// enter: every directory of "/" bound in (with what is mounted below it),
// every link made again, so that programs, libraries and emulators are found
// as before, while "/" itself is `root`, whose files are ordinary files of the
// test. Call it in a private mount namespace.
bool root_of_its_own(const std::string &root);

// Empty when a private mount namespace and a supervisor can be had here;
// otherwise why not.
std::string sandbox_unavailable_reason();

} // namespace testing_support

// Skips the running test, with the reason, where no sandbox can be had.
#define SKIP_WITHOUT_A_SANDBOX()                                                                   \
    do {                                                                                           \
        const std::string sandbox_reason = testing_support::sandbox_unavailable_reason();          \
        if (!sandbox_reason.empty())                                                               \
            GTEST_SKIP() << sandbox_reason;                                                        \
    } while (false)

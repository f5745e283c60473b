// The sandbox the tests run a program in: a private mount namespace (in a
// user namespace of its own without root) under the seccomp supervisor.
#pragma once

#include <string>

namespace testing_support {

// A private mount namespace for the calling process; without root, inside a
// user namespace of its own.
bool enter_private_mounts();

// Empty when a private mount namespace and a supervisor can be had here;
// otherwise why not.
std::string sandbox_unavailable_reason();

} // namespace testing_support

// The pieces that let a test supervise a program's system calls through a
// seccomp user-notification filter: the child installs the filter just
// before exec and hands the listener to the parent over a socket.
#pragma once

#include <sys/types.h>

#include <vector>

namespace testing_support {

// Makes the calls in `syscalls` (this host's numbers) wait for an answer on
// the returned listener; everything else runs untouched. -1 on failure.
int install_notify_filter(const std::vector<int> &syscalls);

void send_fd(int socket, int fd);
int receive_fd(int socket); // -1 when the peer sent none

// The descriptors that process pid has open, in ascending order.
std::vector<int> open_fds(pid_t pid);

// A private mount namespace for the calling process; without root, inside a
// user namespace of its own.
bool enter_private_mounts();

[[noreturn]] void child_fail(const char *step);

} // namespace testing_support

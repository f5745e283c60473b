// The pieces that let a test supervise a program's system calls through a
// seccomp user-notification filter: the child installs the filter just
// before exec and hands the listener to the parent over a socket.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// One system call of the supervised program, stopped until it is answered.
// Each is answered once; the first answer counts.
class stopped_call {
  public:
    stopped_call(int listener, const seccomp_notif &notification)
        : listener_(listener), notification_(notification)
    {
    }
    pid_t pid() const { return static_cast<pid_t>(notification_.pid); }
    int nr() const { return notification_.data.nr; }
    uint64_t arg(int i) const { return notification_.data.args[i]; }
    // The program's descriptor in argument i, as this process reaches it
    // (/proc/PID/fd/N).
    std::string descriptor_path(int i) const
    {
        return "/proc/" + std::to_string(pid()) + "/fd/" + std::to_string(static_cast<int>(arg(i)));
    }
    // True while the program still waits in this call, so that what was
    // read from its memory meanwhile is what the call names.
    bool still_valid() const;
    void pass_on(); // the kernel runs the call as the program made it
    void fail(int error);
    void succeed();
    // Makes a copy of fd the call's result in the program; the number it
    // has there, or -1 (the call is then failed with EIO).
    int return_fd(int fd);
    bool answered() const { return answered_; }

  private:
    void respond(int error, uint32_t flags);
    int listener_;
    seccomp_notif notification_;
    bool answered_ = false;
};

// Makes the calls in `syscalls` (this host's numbers) wait for an answer on
// the returned listener; everything else runs untouched. -1 on failure.
int install_notify_filter(const std::vector<int> &syscalls);

void send_fd(int socket, int fd);
int receive_fd(int socket); // -1 when the peer sent none

// The descriptors that process pid has open, in ascending order.
std::vector<int> open_fds(pid_t pid);

// Reads a NUL-terminated string of at most 4096 bytes from process pid.
bool read_remote_string(pid_t pid, uint64_t address, std::string &text);

// The calls that open a file by its path, as this host numbers them
// (aarch64 has openat alone).
std::vector<int> path_open_calls();
// What an open or openat asks for: the directory a relative path starts
// from (AT_FDCWD for open), the path, read while the program still waits in
// the call, and the flags.
struct open_request {
    int dirfd = -1;
    std::string path;
    uint64_t flags = 0;
};
// False for another call, or a path that cannot be read.
bool read_open_request(const stopped_call &call, open_request &request);
// The path alone.
bool opened_path(const stopped_call &call, std::string &path);

[[noreturn]] void child_fail(const char *step);

} // namespace testing_support

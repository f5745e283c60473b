/*
 * Builds the parts for holding a process's system calls until another process answers, and for
 * giving a process its own mounts. The supervised side installs the filter and sends the resulting
 * listener with send_fd; the supervisor takes it with receive_fd and can inspect the stopped
 * process through open_fds.
 */
#include "seccomp_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testing_support {
namespace {

#if defined(__x86_64__)
constexpr uint32_t HOST_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t HOST_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filter knows no system call table for this host"
#endif

bool write_proc(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// One byte of data carrying one descriptor.
struct fd_message {
    // A stream socket needs at least one byte of real data to carry a descriptor.
    char data = 'L';
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    fd_message()
    {
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    // The header points into this object's own members, so a copy would refer to the original's
    // buffers.
    fd_message(const fd_message &) = delete;
    fd_message &operator=(const fd_message &) = delete;
};

} // namespace

// Jump offsets count instructions to skip. One listed call gives seven instructions: a match falls
// through to USER_NOTIF, a mismatch skips it and reaches the final ALLOW. An empty list allows
// everything.
int install_notify_filter(const std::vector<int> &syscalls)
{
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // Call numbers differ between architectures, so a call from another one is allowed before its
    // number is compared.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HOST_AUDIT_ARCH, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (int nr : syscalls) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // Without this, installing a filter needs CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

void send_fd(int socket, int fd)
{
    fd_message message;
    cmsghdr *rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    if (sendmsg(socket, &message.header, 0) != 1)
        child_fail("send listener");
}

int receive_fd(int socket)
{
    fd_message message;
    // Zero means the peer closed without sending, and is reported as -1 too.
    if (recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr *rights = CMSG_FIRSTHDR(&message.header);
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
}

// The result is also empty when the process's directory cannot be opened.
std::vector<int> open_fds(pid_t pid)
{
    std::vector<int> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return fds;
    while (const dirent *entry = readdir(d)) {
        if (entry->d_name[0] != '.')
            fds.push_back(atoi(entry->d_name));
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

bool enter_private_mounts()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
    } else {
        // Read before unshare, because the ids show as unmapped in the new namespace until the
        // maps are written.
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Stops later mounts from propagating back to the original namespace.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Reports errno, so call it before anything else can change it. _exit skips the exit handlers and
// stdio buffers copied from the parent by fork.
void child_fail(const char *step)
{
    dprintf(2, "sandbox: %s: %s\n", step, strerror(errno));
    _exit(125);
}

} // namespace testing_support

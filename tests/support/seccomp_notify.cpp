/*
 * Builds the filter that stops chosen system calls, carries its listener from one process to
 * another, and answers the stopped calls through ioctls on that listener. A stopped call is tied
 * to its notification id, which serves both to answer it and to ask whether the program still
 * waits. Helpers read the program's descriptors and memory through /proc; a path read that way
 * counts only if the call is still waiting afterwards.
 */
#include "seccomp_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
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

// One byte of data carrying one descriptor.
struct fd_message {
    // A stream socket needs at least one byte of ordinary data to carry a descriptor, so a
    // complete transfer returns 1 from sendmsg and recvmsg.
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

int install_notify_filter(const std::vector<int> &syscalls)
{
    // A call of another ABI (i386's int 0x80, x32's numbers) has numbers
    // that this filter would read as other calls, and would reach the
    // kernel unwatched: it fails with ENOSYS instead.
    constexpr uint32_t REFUSED = SECCOMP_RET_ERRNO | ENOSYS;
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // Jump offsets count the instructions to skip: a matching architecture skips the refusal, any
    // other falls into it.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HOST_AUDIT_ARCH, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, REFUSED));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#ifdef __X32_SYSCALL_BIT
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __X32_SYSCALL_BIT, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, REFUSED));
#endif
    // Two instructions per call: a match falls through to the notification, a mismatch skips it
    // and tries the next number. With the x32 check, one watched call makes 9 instructions and
    // each further one adds 2.
    for (int nr : syscalls) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // Without this, the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// When the filter is already in place, sendmsg must not be among the watched calls: the receiver
// has no listener yet with which to answer it.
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
    // Close-on-exec is set on arrival, so programs this process starts later do not inherit the
    // descriptor. A closed peer gives 0 here and ends in -1 as well.
    if (recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr *rights = CMSG_FIRSTHDR(&message.header);
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
}

// The result is empty when the process's directory cannot be opened. Sorting is by number, so 10
// comes after 9.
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

bool stopped_call::still_valid() const
{
    return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification_.id) == 0;
}

// Takes a positive errno and negates it, as the kernel expects; the result value stays 0, which is
// what succeed gives the program. The call is marked answered before the ioctl, so a send that
// fails, say because the program was killed, is not tried again.
void stopped_call::respond(int error, uint32_t flags)
{
    if (answered_)
        return;
    answered_ = true;
    seccomp_notif_resp response{};
    response.id = notification_.id;
    response.error = -error;
    response.flags = flags;
    ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

void stopped_call::pass_on()
{
    respond(0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
}

void stopped_call::fail(int error)
{
    respond(error, 0);
}

void stopped_call::succeed()
{
    respond(0, 0);
}

int stopped_call::return_fd(int fd)
{
    if (answered_)
        return -1;
    seccomp_notif_addfd addfd{};
    addfd.id = notification_.id;
    // With this flag the kernel installs the descriptor and answers the call in one step, so no
    // respond follows. The caller still owns fd.
    addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
    addfd.srcfd = static_cast<uint32_t>(fd);
    const int installed = ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
    if (installed < 0) {
        // answered_ is still false here, so this failure does reach the program.
        fail(EIO);
        return -1;
    }
    answered_ = true;
    return installed;
}

// A page may end just after the string, so read no further than needed.
bool read_remote_string(pid_t pid, uint64_t address, std::string &text)
{
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return false;
    text.clear();
    bool done = false;
    while (!done && text.size() < 4096) {
        char chunk[256];
        // Reads stop at 256-byte boundaries, and pages are multiples of that, so none crosses into
        // the next page. An address ending in 0xf0 reads 16 bytes first, then whole chunks.
        const size_t room = 256 - (address % 256);
        const ssize_t n = pread(mem, chunk, room, static_cast<off_t>(address));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && !done; ++i) {
            if (chunk[i] == '\0')
                done = true;
            else
                text.push_back(chunk[i]);
        }
        address += static_cast<uint64_t>(n);
    }
    close(mem);
    // False when a read failed or no terminator turned up in time; text then holds the part that
    // was read.
    return done;
}

// Call it straight after the failing step, while errno is still that step's. dprintf and _exit
// bypass the stdio buffers and exit handlers that a forked child shares in copy with its parent.
void child_fail(const char *step)
{
    dprintf(2, "sandbox: %s: %s\n", step, strerror(errno));
    _exit(125);
}

std::vector<int> path_open_calls()
{
#ifdef __NR_open
    return {__NR_openat, __NR_open};
#else
    return {__NR_openat};
#endif
}

bool read_open_request(const stopped_call &call, open_request &request)
{
    int path_argument = -1;
    if (call.nr() == __NR_openat) {
        request.dirfd = static_cast<int>(call.arg(0));
        path_argument = 1;
    }
#ifdef __NR_open
    if (call.nr() == __NR_open) {
        request.dirfd = AT_FDCWD;
        path_argument = 0;
    }
#endif
    if (path_argument < 0)
        return false;
    // The flags follow the path in both calls: argument 2 for openat, 1 for open.
    request.flags = call.arg(path_argument + 1);
    // The validity check has to come after the read: had the program left the call, its memory
    // might already hold something else. On false, request may be partly filled.
    return read_remote_string(call.pid(), call.arg(path_argument), request.path) &&
           call.still_valid();
}

// Unlike request above, path is left as it was on failure.
bool opened_path(const stopped_call &call, std::string &path)
{
    open_request request;
    if (!read_open_request(call, request))
        return false;
    path = request.path;
    return true;
}

} // namespace testing_support

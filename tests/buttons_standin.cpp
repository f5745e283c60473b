/*
 * Runs a program in a child whose /dev and /usr/bin are bind-mounted test directories, while the
 * parent answers a short list of its system calls. The child sets up its mounts and umask,
 * installs the filter and sends the listener over a socket pair; the parent then loops, receiving
 * one notification at a time and either answering it or letting the kernel carry on. The open of
 * the device stores the injected descriptor number in the shared result, and the ioctl handler
 * matches later calls against that number. A separate probe tries the same mount and filter steps
 * in a throwaway child, so that callers can skip where they are not possible.
 */
#include "buttons_standin.h"
#include "seccomp_notify.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr const char BUTTONS_PATH[] = "/dev/buttons";
constexpr uint32_t BUTTONS_IOC_READ = 0x80046b04U;
constexpr unsigned BUTTONS_MAJOR = 254;
constexpr unsigned BUTTONS_MINOR = 0;

// The kernel's own O_LARGEFILE, which a 32-bit C library may add to every
// open (the C headers of a 64-bit host define it as 0).
#if defined(__x86_64__)
constexpr uint64_t KERNEL_O_LARGEFILE = 0100000;
#elif defined(__aarch64__)
constexpr uint64_t KERNEL_O_LARGEFILE = 0400000;
#endif

// The calls the supervisor gets to see. Everything else runs untouched.
const int watched_syscalls[] = {
    __NR_openat, __NR_ioctl, __NR_mknodat, __NR_exit_group, __NR_fsync,
#ifdef __NR_open
    __NR_open,
#endif
#ifdef __NR_mknod
    __NR_mknod,
#endif
};

// Gives the listener descriptor, or a negative value on failure, which both callers check. The
// filter cannot be removed again, so it is installed only in forked children.
int install_filter()
{
    return install_notify_filter({std::begin(watched_syscalls), std::end(watched_syscalls)});
}

void bind(const std::string &source, const char *target, bool read_only)
{
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        child_fail(target);
    // The first bind ignores MS_RDONLY, so read-only takes a second mount call. It changes this
    // mount alone: the source directory stays writable through its own path.
    if (read_only &&
        mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        child_fail("read-only remount");
}

// Reads a NUL-terminated path from the supervised process, a page at a time
// so that a string ending just before an unmapped page still reads.
bool read_remote_path(pid_t pid, uint64_t address, std::string &path)
{
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return false;
    path.clear();
    bool done = false;
    while (!done && path.size() < 4096) {
        char chunk[256];
        // Reads up to the next multiple of 256 and so never across a page border: at address
        // 0x1234 the offset is 0x34 (52), which leaves 204 bytes, and the following reads start
        // aligned.
        const size_t room = 256 - (address % 256);
        const ssize_t n = pread(mem, chunk, room, static_cast<off_t>(address));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\0') {
                done = true;
                break;
            }
            path.push_back(chunk[i]);
        }
        address += static_cast<uint64_t>(n);
    }
    close(mem);
    // False when a read failed or about 4096 bytes went by without a NUL; the path is then
    // incomplete and must not be used.
    return done;
}

class supervisor {
  public:
    supervisor(pid_t pid, int listener, const sandbox_layout &layout, const driver_script &script,
               standin_result &result)
        : pid_(pid), listener_(listener), layout_(layout), script_(script), result_(result)
    {
    }

    void run()
    {
        for (;;) {
            pollfd fd{listener_, POLLIN, 0};
            // The 30 seconds run anew for each wait, so they limit the gap between two watched
            // calls, not the length of the whole run.
            const int ready = poll(&fd, 1, 30000);
            if (ready == 0) {
                kill(pid_, SIGKILL);
                throw std::runtime_error("the program hung under the stand-in");
            }
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || (fd.revents & POLLIN) == 0)
                return; // every process under the filter has gone
            // Zeroed for every round, because the kernel refuses a receive buffer that holds
            // anything else.
            seccomp_notif notification{};
            if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
                // ENOENT means the caller was killed between poll and receive; other notifications
                // may still come.
                if (errno == EINTR || errno == ENOENT)
                    continue;
                return;
            }
            handle(notification);
        }
    }

  private:
    // Ends one notification. The kernel wants the errno negated (EFAULT goes out as -14) and
    // accepts the continue flag only with an error of 0, so pass_on goes with error 0. Without
    // that flag the call is never executed, and error 0 makes it return 0.
    void respond(const seccomp_notif &n, int error, bool pass_on = false)
    {
        seccomp_notif_resp response{};
        response.id = n.id;
        response.error = error == 0 ? 0 : -error;
        response.flags = pass_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
        ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }

    // The node as the program sees it, in its own mount namespace.
    std::string in_program_view(const std::string &path) const
    {
        return "/proc/" + std::to_string(pid_) + "/root" + path;
    }

    void handle_open(const seccomp_notif &n, uint64_t path_address, uint64_t flags)
    {
        std::string path;
        // The id is checked after the read: if it is still valid, the caller was still waiting in
        // this call, so the bytes came from it and not from a later process with the same pid.
        if (!read_remote_path(pid_, path_address, path) ||
            ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0)
            return respond(n, EFAULT);
        struct stat st;
        const bool is_device = path[0] == '/' && stat(in_program_view(path).c_str(), &st) == 0 &&
                               (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
        if (!is_device)
            return respond(n, 0, true);
        // Every device node the program opens is answered here; none passes
        // through to a driver of this machine.
        const bool ours = path == BUTTONS_PATH && S_ISCHR(st.st_mode) &&
                          st.st_rdev == makedev(BUTTONS_MAJOR, BUTTONS_MINOR);
        if (!ours || !script_.registered)
            return respond(n, ENXIO);
        if (script_.open_errno != 0)
            return respond(n, script_.open_errno);
        // The driver is opened for its query read-write and nothing else: a
        // non-blocking or read-only open is a different contract.
        const auto open_flags = static_cast<uint32_t>(flags);
        // Recorded before the check, so a refused open still shows its flags; with a scripted
        // open_errno they stay -1.
        result_.open_flags = static_cast<int>(open_flags);
        // On x86-64, 0100002 passes as O_RDWR, while O_RDWR | O_CLOEXEC gets EINVAL.
        if ((open_flags & ~KERNEL_O_LARGEFILE) != O_RDWR)
            return respond(n, EINVAL);

        // The eventfd only supplies a real descriptor; its ioctls are answered by handle_ioctl.
        const int device = eventfd(0, EFD_CLOEXEC);
        seccomp_notif_addfd addfd{};
        addfd.id = n.id;
        // Installs the descriptor and completes the open with its number in one step, so success
        // needs no respond(). The program gets its own duplicate, which is why the local one can
        // be closed.
        addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
        addfd.srcfd = static_cast<uint32_t>(device);
        const int injected = ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
        close(device);
        if (injected < 0)
            return respond(n, EIO);
        result_.injected_fd = injected;
    }

    void handle_ioctl(const seccomp_notif &n)
    {
        const auto fd = static_cast<int>(n.data.args[0]);
        if (result_.injected_fd < 0 || fd != result_.injected_fd)
            return respond(n, 0, true);
        // The kernel hands drivers the request as a 32-bit number.
        if (static_cast<uint32_t>(n.data.args[1]) != BUTTONS_IOC_READ)
            return respond(n, ENOTTY);
        ++result_.queries;
        if (script_.query_errno != 0)
            return respond(n, script_.query_errno);
        const int32_t report[2] = {script_.button_id, script_.state};
        iovec local{const_cast<int32_t *>(report), sizeof report};
        iovec remote{reinterpret_cast<void *>(n.data.args[2]), sizeof report};
        // A partial write counts as a failure too: all 8 bytes, id first and then state, must
        // arrive.
        if (process_vm_writev(pid_, &local, 1, &remote, 1, 0) !=
            static_cast<ssize_t>(sizeof report))
            return respond(n, EFAULT);
        respond(n, 0);
    }

    // Runs while the program is held at exit_group, when its descriptors are still open.
    void record_open_fds()
    {
        for (int fd : open_fds(pid_))
            if (fd > 2)
                result_.fds_open_at_exit.push_back(fd);
    }

    void handle(const seccomp_notif &n)
    {
        const int nr = n.data.nr;
        if (nr == __NR_openat)
            return handle_open(n, n.data.args[1], n.data.args[2]);
#ifdef __NR_open
        if (nr == __NR_open)
            return handle_open(n, n.data.args[0], n.data.args[1]);
#endif
        if (nr == __NR_ioctl)
            return handle_ioctl(n);
        if (nr == __NR_fsync) {
            // A scripted errno is the whole answer and the kernel does not run the fsync;
            // otherwise the call falls through to the final respond() and runs.
            ++result_.fsyncs;
            if (script_.fsync_errno != 0)
                return respond(n, script_.fsync_errno);
        } else if (nr == __NR_exit_group)
            record_open_fds();
        else if (script_.race_mknod) {
            // Another run creates the node between this run's stat and mknod.
            const std::string node = layout_.dev + "/buttons";
            // Made through the test's own path to the directory bound over /dev, so it shows up
            // there as /dev/buttons.
            mknod(node.c_str(), S_IFCHR, makedev(BUTTONS_MAJOR, BUTTONS_MINOR));
            // Set explicitly because mknod's mode would pass through the test process's umask: a
            // layout umask of 022 gives 0755.
            chmod(node.c_str(), 0777 & ~layout_.umask_value);
        }
        respond(n, 0, true);
    }

    pid_t pid_;
    int listener_;
    // Held by reference, as are the script and result, so all three must outlive the supervisor.
    const sandbox_layout &layout_;
    const driver_script &script_;
    standin_result &result_;
};

} // namespace

std::string sandbox_unavailable_reason()
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (!enter_private_mounts())
            _exit(1);
        const int listener = install_filter();
        if (listener < 0)
            _exit(3);
        // With no listener left, the watched exit_group fails instead of
        // waiting for an answer; the plain exit that follows ends the probe.
        close(listener);
        _exit(0);
    }
    // Exit status 1 stands for the mount step and 3, by way of the default case, for the filter.
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return "the sandbox probe crashed";
    switch (WEXITSTATUS(status)) {
    case 0:
        return "";
    case 1:
        return "no private mount namespace: run as root, or allow unprivileged user namespaces";
    default:
        return "this kernel has no seccomp user notification";
    }
}

standin_result run_with_standin(const std::vector<std::string> &argv, const sandbox_layout &layout,
                                const driver_script &script)
{
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        throw std::runtime_error("socketpair failed");

    standin_result result;
    run_options options;
    options.stdout_fd = layout.stdout_fd;
    options.in_child = [&] {
        close(channel[0]);
        if (!enter_private_mounts())
            child_fail("private mount namespace");
        bind(layout.dev, "/dev", layout.dev_read_only);
        bind(layout.usr_bin, "/usr/bin", layout.usr_bin_read_only);
        umask(layout.umask_value);
        // Installed last: the calls before it run unwatched, and a watched call made before the
        // listener is sent would wait with nobody to answer it.
        const int listener = install_filter();
        if (listener < 0)
            child_fail("seccomp");
        send_fd(channel[1], listener);
        close(listener);
    };
    options.while_running = [&](pid_t pid) {
        // With the parent's copy closed, a child that dies before sending ends the stream instead
        // of leaving the receive waiting.
        close(channel[1]);
        const int listener = receive_fd(channel[0]);
        close(channel[0]);
        if (listener < 0)
            return;
        supervisor(pid, listener, layout, script, result).run();
        close(listener);
    };
    result.run = run_program(argv, options);
    return result;
}

} // namespace testing_support

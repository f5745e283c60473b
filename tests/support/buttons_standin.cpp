#include "buttons_standin.h"
#include "sandbox.h"
#include "seccomp_notify.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <ostream>

namespace testing_support {
namespace {

constexpr const char BUTTONS_PATH[] = "/dev/buttons";
constexpr const char NULL_PATH[] = "/dev/null";
constexpr const char MARKER_NAME[] = "resetbuttonpressed";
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

// The calls the stand-in answers. Everything else runs untouched.
const int answered_calls[] = {
    __NR_openat, __NR_ioctl, __NR_mknodat, __NR_fsync, __NR_sync, __NR_write, __NR_writev,
#ifdef __NR_open
    __NR_open,
#endif
#ifdef __NR_mknod
    __NR_mknod,
#endif
};

// nodev: a device node in the test's directories can never be opened, even
// by a path the stand-in misjudged. A remount must keep the flags the
// mount already has (in a user namespace they are locked).
void bind(const std::string &source, const char *target, bool read_only)
{
    struct statvfs existing;
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0 ||
        statvfs(target, &existing) != 0)
        child_fail(target);
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_NODEV;
    if (read_only || (existing.f_flag & ST_RDONLY) != 0)
        flags |= MS_RDONLY;
    if ((existing.f_flag & ST_NOSUID) != 0)
        flags |= MS_NOSUID;
    if ((existing.f_flag & ST_NOEXEC) != 0)
        flags |= MS_NOEXEC;
    if (mount(nullptr, target, nullptr, flags, nullptr) != 0)
        child_fail("nodev remount");
}

// What a path names as the program sees it: an O_PATH descriptor, or -1.
// An absolute path is resolved inside the program's root, its absolute
// links included; a relative one from the program's working directory or
// the call's directory descriptor, its links followed only while they stay
// beneath it (a link out of it, or an absolute one, is refused with EXDEV:
// its target could only be judged from the wrong root).
int open_as_program_sees(pid_t pid, int dirfd, const std::string &path, uint64_t flags)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string base = path[0] == '/'      ? proc + "/root"
                             : dirfd == AT_FDCWD ? proc + "/cwd"
                                                 : proc + "/fd/" + std::to_string(dirfd);
    const int from = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (from < 0)
        return -1;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | ((flags & O_NOFOLLOW) != 0 ? O_NOFOLLOW : 0);
    how.resolve = path[0] == '/' ? RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS
                                 : RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, from, path.c_str(), &how, sizeof how));
    const int saved = errno;
    close(from);
    errno = saved;
    return fd;
}

class standin {
  public:
    standin(const sandbox_layout &layout, const driver_script &script, standin_result &result,
            uint64_t poison_at = 0)
        : layout_(layout), script_(script), result_(result), poison_at_(poison_at)
    {
    }

    void answer(stopped_call &call)
    {
        const int nr = call.nr();
        const std::vector<int> opens = path_open_calls();
        if (std::find(opens.begin(), opens.end(), nr) != opens.end()) {
            open_request request;
            if (!read_open_request(call, request))
                return call.fail(EFAULT); // its path cannot be read: never let it through
            return answer_open(call, request);
        }
        if (nr == __NR_ioctl)
            return answer_ioctl(call);
        if (nr == __NR_fsync)
            return answer_fsync(call);
        if (nr == __NR_sync) {
            result_.fsync_files.push_back(EVERY_FILE);
            return;
        }
        if (nr == __NR_write || nr == __NR_writev) {
            poison_record(call.pid());
            return answer_write(call);
        }
        // mknod or mknodat
        if (script_.race_mknod) {
            // Another run creates the node between this run's stat and mknod.
            const std::string node = layout_.dev + "/buttons";
            mknod(node.c_str(), S_IFCHR, makedev(BUTTONS_MAJOR, BUTTONS_MINOR));
            chmod(node.c_str(), 0777 & ~layout_.umask_value);
        }
    }

  private:
    void answer_open(stopped_call &call, const open_request &request)
    {
        const std::string &path = request.path;
        const uint64_t flags = request.flags;
        const int dirfd = request.dirfd;
        if (layout_.root_unreadable && path == "/")
            return call.fail(EACCES);
        if (script_.directory_open_errno != 0 && (flags & O_DIRECTORY) != 0 && path == "/usr/bin")
            return call.fail(script_.directory_open_errno);
        // The marker's is the one open that may create.
        if (script_.relink_at_open && (flags & O_CREAT) != 0 && !relink_marker())
            return call.fail(EIO); // the row cannot be set up: let it fail
        const int named = open_as_program_sees(call.pid(), dirfd, path, flags);
        if (named < 0 && (errno == ELOOP || errno == EXDEV))
            return call.fail(EACCES); // cannot tell what it names: never let it through
        struct stat st;
        const bool is_device =
            named >= 0 && fstat(named, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
        if (named >= 0)
            close(named);
        if (!is_device)
            return call.pass_on();
        // Every device node the program opens is answered here; none passes
        // through to a driver of this machine. The null device has no driver
        // to reach, and takes the place of a closed standard descriptor.
        if (path == NULL_PATH && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) {
            const int null_device =
                open(NULL_PATH, static_cast<int>(flags & O_ACCMODE) | O_CLOEXEC);
            call.return_fd(null_device);
            close(null_device);
            return;
        }
        const bool ours = path == BUTTONS_PATH && S_ISCHR(st.st_mode) &&
                          st.st_rdev == makedev(BUTTONS_MAJOR, BUTTONS_MINOR);
        if (!ours || !script_.registered)
            return call.fail(ENXIO);
        if (script_.open_errno != 0)
            return call.fail(script_.open_errno);
        // The driver is opened for its query read-write and nothing else: a
        // non-blocking or read-only open is a different contract.
        const auto open_flags = static_cast<uint32_t>(flags);
        result_.open_flags = static_cast<int>(open_flags);
        if ((open_flags & ~KERNEL_O_LARGEFILE) != O_RDWR)
            return call.fail(EINVAL);
        const int device = eventfd(0, EFD_CLOEXEC);
        result_.injected_fd = call.return_fd(device);
        close(device);
    }

    void answer_ioctl(stopped_call &call)
    {
        const auto fd = static_cast<int>(call.arg(0));
        // Not a descriptor the stand-in made: whatever it is, no driver of
        // this machine is asked.
        if (result_.injected_fd < 0 || fd != result_.injected_fd)
            return call.fail(ENOTTY);
        // The kernel hands drivers the request as a 32-bit number.
        if (static_cast<uint32_t>(call.arg(1)) != BUTTONS_IOC_READ)
            return call.fail(ENOTTY);
        ++result_.queries;
        result_.report_address = call.arg(2);
        if (script_.hold_answer) {
            // A hung driver, and the start-up script's timeout that ends it.
            kill(call.pid(), SIGKILL);
            return call.fail(EINTR);
        }
        if (script_.query_errno != 0)
            return call.fail(script_.query_errno);
        const int32_t report[2] = {script_.button_id, script_.state};
        const size_t bytes = std::min(script_.report_bytes, sizeof report);
        iovec local{const_cast<int32_t *>(report), bytes};
        iovec remote{reinterpret_cast<void *>(call.arg(2)), bytes};
        if (process_vm_writev(call.pid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(bytes))
            return call.fail(EFAULT);
        call.succeed();
    }

    void poison_record(pid_t pid)
    {
        if (poison_at_ == 0)
            return;
        unsigned char poison[8];
        std::fill(std::begin(poison), std::end(poison), 0xA5);
        iovec local{poison, sizeof poison};
        iovec remote{reinterpret_cast<void *>(poison_at_), sizeof poison};
        result_.record_poisoned =
            process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof poison);
        poison_at_ = 0;
    }

    void answer_write(stopped_call &call)
    {
        if (result_.injected_fd < 0 || static_cast<int>(call.arg(0)) != result_.injected_fd)
            return;
        ++result_.device_writes;
        call.fail(EINVAL);
    }

    void answer_fsync(stopped_call &call)
    {
        const std::string synced = call.descriptor_path(0);
        result_.fsync_files.push_back(id_of(synced));
        if (!script_.relink_at_open && result_.fsync_files.size() == 1 && !relink_marker())
            return call.fail(EIO); // the row cannot be set up: let it fail
        struct stat st;
        if (script_.directory_fsync_errno != 0 && stat(synced.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            return call.fail(script_.directory_fsync_errno);
        if (script_.fsync_errno != 0)
            call.fail(script_.fsync_errno);
    }

    // Points the marker's path at relink_marker_to, when the row asks it.
    // False when that cannot be done.
    bool relink_marker()
    {
        if (script_.relink_marker_to.empty())
            return true;
        const std::string marker = layout_.usr_bin + "/" + MARKER_NAME;
        return (unlink(marker.c_str()) == 0 || errno == ENOENT) &&
               symlink(script_.relink_marker_to.c_str(), marker.c_str()) == 0;
    }

    const sandbox_layout &layout_;
    const driver_script &script_;
    standin_result &result_;
    uint64_t poison_at_;
};

} // namespace

file_id id_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

void PrintTo(const file_id &id, std::ostream *os)
{
    if (id == EVERY_FILE) {
        *os << "sync()";
        return;
    }
    *os << "device " << major(id.dev) << ":" << minor(id.dev) << " inode " << id.ino;
}

namespace {

standin_result run_once(const std::vector<std::string> &argv, const sandbox_layout &layout,
                        const driver_script &script, uint64_t poison_at)
{
    standin_result result;
    standin driver(layout, script, result, poison_at);
    run_options options;
    options.stdout_fd = layout.stdout_fd;
    options.stdin_closed = layout.stdin_closed;
    options.stdout_closed = layout.stdout_closed;
    options.stderr_closed = layout.stderr_closed;
    options.record_stdout_writes = true;
    options.in_child = [&] {
        if (!enter_private_mounts())
            child_fail("private mount namespace");
        if (!layout.root.empty() &&
            (!root_of_its_own(layout.root) || chroot(layout.root.c_str()) != 0 || chdir("/") != 0))
            child_fail("a root of its own");
        bind(layout.dev, "/dev", layout.dev_read_only);
        bind(layout.usr_bin, "/usr/bin", layout.usr_bin_read_only);
        umask(layout.umask_value);
        if (layout.stdout_at_size_limit) {
            struct stat log;
            if (fstat(STDOUT_FILENO, &log) != 0)
                child_fail("standard output");
            const rlimit at_its_size{static_cast<rlim_t>(log.st_size),
                                     static_cast<rlim_t>(log.st_size)};
            if (setrlimit(RLIMIT_FSIZE, &at_its_size) != 0)
                child_fail("setrlimit");
        }
        if (script.poisoned_record && personality(ADDR_NO_RANDOMIZE) < 0)
            child_fail("personality");
    };
    options.watch_exit = true;
    options.supervised_calls = {std::begin(answered_calls), std::end(answered_calls)};
    options.on_call = [&](stopped_call &call) { driver.answer(call); };
    result.run = run_program(argv, options);
    return result;
}

} // namespace

standin_result run_with_standin(const std::vector<std::string> &argv, const sandbox_layout &layout,
                                const driver_script &script)
{
    if (!script.poisoned_record)
        return run_once(argv, layout, script, 0);
    const standin_result first = run_once(argv, layout, script, 0);
    if (first.report_address == 0)
        return first;
    return run_once(argv, layout, script, first.report_address);
}

} // namespace testing_support

/*
 * Gives the calling process a mount table of its own and changes what it sees there: an empty
 * /dev, or a second root put together from bind mounts. The namespace has to come first, since
 * these mounts would otherwise land in the host's table. The probe tries the namespace and the
 * seccomp filter in a forked child, so the test process keeps its own mounts and system calls.
 */
#include "sandbox.h"
#include "seccomp_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testing_support {
namespace {

// The text goes out in a single write because the kernel takes an id map in one piece; a short
// write therefore counts as failure.
bool write_proc(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

} // namespace

bool enter_private_mounts()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
    } else {
        // Read before unshare: inside the new user namespace the ids have no mapping yet and would
        // read as the overflow id.
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        // Order matters: without privilege the kernel accepts gid_map only after setgroups is
        // denied. For uid 1000 the map is "0 1000 1", one id long, which makes the caller root
        // inside.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Where the host's mounts are shared, later mounts would propagate back to it without this.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void with_an_empty_dev()
{
    if (!enter_private_mounts() || mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0)
        _exit(120);
}

bool root_of_its_own(const std::string &root)
{
    DIR *top = opendir("/");
    if (top == nullptr)
        return false;
    bool ok = true;
    while (const dirent *entry = readdir(top)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string from = "/" + name;
        const std::string to = root + "/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so n sets the length. Once ok is false, later entries
            // are passed over, but the loop still reaches closedir.
            ok = ok && n > 0 &&
                 symlink(std::string(target, static_cast<size_t>(n)).c_str(), to.c_str()) == 0;
        } else if (S_ISDIR(st.st_mode)) {
            // Plain files directly under "/" match neither branch and are left out.
            ok = ok && mkdir(to.c_str(), 0755) == 0 &&
                 mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
    }
    closedir(top);
    return ok;
}

std::string sandbox_unavailable_reason()
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (!enter_private_mounts())
            _exit(1);
        const int listener = install_notify_filter({__NR_exit_group});
        if (listener < 0)
            _exit(3);
        // With no listener left, the watched exit_group fails instead of
        // waiting for an answer; the plain exit that follows ends the probe.
        close(listener);
        _exit(0);
    }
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

} // namespace testing_support

/*
 * Runs a program in a forked child with a controlled environment, captures its output and how it
 * ended, and supplies helpers for preparing and checking files around it. The child wires up its
 * descriptors, optionally installs a seccomp filter, and execs. The parent first answers the
 * child's exit calls, then reads both pipes to their end and reaps the child. With the filter in
 * use, the listener descriptor travels from child to parent over a socket pair, so each side must
 * close its unused ends at the right time.
 */
#include "run_program.h"
#include "seccomp_notify.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

// Splits on whitespace only, with no quoting: "emu -L /sys" gives three words. Unset, empty and
// blank values all give an empty prefix.
std::vector<std::string> emulator_prefix()
{
    std::vector<std::string> prefix;
    const char *emulator = getenv("TEST_EMULATOR");
    if (emulator == nullptr)
        return prefix;
    std::istringstream words(emulator);
    for (std::string word; words >> word;)
        prefix.push_back(word);
    return prefix;
}

std::string binary_under_test(const char *variable, const char *built)
{
    // A variable that is set but empty counts as unset.
    const char *chosen = getenv(variable);
    return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

namespace {

// Does one read per call, so the caller polls first to avoid blocking. EINTR leaves the stream
// open for another round; end of file or another error marks it finished.
void drain(int fd, std::string &into, bool &open)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
        open = false;
}

// Answers the program's exit_group, after listing its descriptors, until
// every process under the filter has gone.
void watch_exit(pid_t pid, int channel, run_result &result)
{
    // This fails when the child exits before sending its listener, for instance after a failed
    // chdir; there is then nothing to answer.
    const int listener = receive_fd(channel);
    if (listener < 0)
        return;
    for (;;) {
        pollfd fd{listener, POLLIN, 0};
        const int ready = poll(&fd, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue;
        // Once the last process under the filter is gone, the listener reports a hangup without
        // POLLIN, which ends the loop here. So does a wait of 30 seconds without a call.
        if (ready <= 0 || (fd.revents & POLLIN) == 0)
            break;
        // The kernel rejects a receive buffer that is not zeroed, so a fresh one is made each
        // round.
        seccomp_notif notification{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
            // ENOENT means the caller died between the poll and this receive; other processes may
            // still need answers.
            if (errno == EINTR || errno == ENOENT)
                continue;
            break;
        }
        // Forked children inherit the filter and stop here too, but only the main process has its
        // descriptors recorded. It is held inside exit_group, so its table can still be read.
        if (notification.pid == static_cast<uint32_t>(pid))
            result.fds_open_at_exit = open_fds(pid);
        seccomp_notif_resp response{};
        response.id = notification.id;
        // The kernel carries out the original exit_group itself; error and value must stay zero
        // with this flag.
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    close(listener);
}

} // namespace

run_result run_program(const std::vector<std::string> &argv, const run_options &options)
{
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes on 1
    // and 2 lack the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int channel[2] = {-1, -1};
    if (options.watch_exit && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        throw std::runtime_error("socketpair failed");

    // The program sees these entries and the caller's, and inherits nothing from the test's own
    // environment.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    env.insert(env.end(), options.env.begin(), options.env.end());
    // These arrays borrow the strings in argv and env, which must stay unchanged until the exec.
    // The closing null pointers are what execve uses to find the end.
    std::vector<char *> c_argv, c_env;
    for (const auto &a : argv)
        c_argv.push_back(const_cast<char *>(a.c_str()));
    c_argv.push_back(nullptr);
    for (const auto &e : env)
        c_env.push_back(const_cast<char *>(e.c_str()));
    c_env.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // When the source already is descriptor 0, dup2 changes nothing and closing it would take
        // away standard input.
        if (in != 0)
            close(in);
        dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.in_child)
            options.in_child();
        // The program starts with only the three standard descriptors, so
        // that whatever it leaves open at exit is its own.
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        if (options.stdin_closed)
            close(0);
        if (options.watch_exit) {
            // Installed as late as possible so that the setup above runs unfiltered; the filter
            // stays in force across execve.
            const int listener = install_notify_filter({__NR_exit_group});
            if (listener < 0)
                child_fail("seccomp");
            send_fd(channel[1], listener);
            // With standard input closed, the listener can land on descriptor 0, so it is closed
            // again before the program starts.
            close(listener);
        }
        // execve does no PATH search, so argv[0] must be a usable path.
        execve(c_argv[0], c_argv.data(), c_env.data());
        dprintf(2, "exec %s: %s\n", c_argv[0], strerror(errno));
        // This exit also passes through the filter when one is installed. Status 127 marks a
        // failed exec, 126 a failed chdir and 125 a child_fail.
        _exit(127);
    }
    // While the parent held a write end, the pipes would never reach end of file. The same goes
    // for channel[1], whose closing lets receive_fd notice a child that died early.
    close(out[1]);
    close(err[1]);
    if (channel[1] >= 0)
        close(channel[1]);
    run_result result;
    if (options.while_running)
        options.while_running(pid);
    // The program waits in exit_group until this answers, so whatever
    // while_running feeds it has been fed by now.
    if (options.watch_exit) {
        watch_exit(pid, channel[0], result);
        close(channel[0]);
    }

    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // On a timeout the child is killed, and the waitpid below then collects it, so no zombie
        // is left.
        if (poll(fds, 2, 30000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (out_open && fds[0].revents != 0)
            drain(out[0], result.out, out_open);
        if (err_open && fds[1].revents != 0)
            drain(err[0], result.err, err_open);
    }
    close(out[0]);
    close(err[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Text without a final newline is made visible: "a\nb" gives "a" and "b<no newline>", while "a\n"
// gives just "a". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rbtest.XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // Read-only test directories must become writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so the second test keeps a link's target outside the tree
        // from being changed. A directory is visited before its contents, so it becomes readable
        // before the iterator descends.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace testing_support

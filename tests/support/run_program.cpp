/*
 * Runs a program in a forked child and gathers its output, its exit status or signal and, on
 * request, a record of chosen system calls. run_program prepares pipes, arguments and environment
 * before the fork; the child arranges its descriptors, installs the seccomp filter, sends the
 * listener back over a socket pair and execs. The parent's supervisor then polls the listener and
 * both output pipes in one loop until all three have ended or the deadline passes, and only
 * afterwards is the child reaped. The remaining helpers feed input in pieces and check output by
 * lines.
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
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

std::vector<std::string> emulator_prefix()
{
    std::vector<std::string> prefix;
    const char *emulator = getenv("TEST_EMULATOR");
    if (emulator == nullptr)
        return prefix;
    // Words are split at white space alone; quotes have no effect, so an emulator path with a
    // space in it cannot be given.
    std::istringstream words(emulator);
    for (std::string word; words >> word;)
        prefix.push_back(word);
    return prefix;
}

std::string binary_under_test(const char *variable, const char *built)
{
    const char *chosen = getenv(variable);
    // A variable that is set but empty counts as unset.
    return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

namespace {

// Does one read per call, so the poll loop can turn to the other descriptors in between. An
// interrupted or empty read leaves the stream open; end of file or another error clears open,
// which takes it out of the loop.
void drain(int fd, std::string &into, bool &open)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

using clock = std::chrono::steady_clock;

int milliseconds_until(clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // Never negative, because poll takes a negative timeout as waiting without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool is_write(int nr)
{
    return nr == __NR_write || nr == __NR_writev;
}

// What a write or writev hands the kernel, in bytes: a writev's vectors are
// read from the program's memory.
size_t bytes_written(const stopped_call &call)
{
    if (call.nr() == __NR_write)
        return static_cast<size_t>(call.arg(2));
    const int count = static_cast<int>(call.arg(2));
    // A negative count is raised to zero here, since converting it to size_t would ask for an
    // enormous vector. Such a count, or vectors that cannot be read in full, is reported as 0
    // bytes.
    std::vector<iovec> vectors(static_cast<size_t>(std::max(count, 0)));
    iovec local{vectors.data(), vectors.size() * sizeof(iovec)};
    iovec remote{reinterpret_cast<void *>(call.arg(1)), local.iov_len};
    if (count <= 0 || process_vm_readv(call.pid(), &local, 1, &remote, 1, 0) !=
                          static_cast<ssize_t>(local.iov_len))
        return 0;
    size_t total = 0;
    for (const iovec &v : vectors)
        total += v.iov_len;
    return total;
}

// The parent's side of a run: answers the supervised calls and collects the
// output until the program has gone, or kills it at the deadline.
class supervisor {
  public:
    supervisor(pid_t pid, int listener, int out, int err, const run_options &options,
               run_result &result)
        : pid_(pid), listener_(listener), out_(out), err_(err), options_(options), result_(result)
    {
        // A program that reads its own standard output (/dev/stdout as its
        // input) can take what poll saw before the read here: that read
        // must not wait past the deadline.
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
        fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
    }

    void run()
    {
        const auto deadline = clock::now() + std::chrono::seconds(options_.deadline_seconds);
        bool out_open = true, err_open = true;
        // A process the program left behind can hold a pipe open, so the loop may go on after the
        // program itself has exited, up to the deadline.
        while (listener_ >= 0 || out_open || err_open) {
            // poll skips negative descriptors, so a finished stream, or the listener of an
            // unsupervised run, drops out while the array positions stay fixed.
            pollfd fds[3] = {{listener_, POLLIN, 0},
                             {out_open ? out_ : -1, POLLIN, 0},
                             {err_open ? err_ : -1, POLLIN, 0}};
            const int ready = poll(fds, 3, milliseconds_until(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            // Zero means the deadline came; a poll error other than EINTR is handled the same way,
            // so the program is never left running unwatched.
            if (ready <= 0) {
                kill_at_deadline();
                break;
            }
            if (fds[0].revents != 0)
                take_notification((fds[0].revents & POLLIN) != 0);
            if (fds[1].revents != 0)
                drain(out_, result_.out, out_open);
            if (fds[2].revents != 0)
                drain(err_, result_.err, err_open);
        }
    }

  private:
    void kill_at_deadline()
    {
        kill(pid_, SIGKILL);
        result_.timed_out = true;
        // Records a failure without leaving the function, so run_program still closes its pipes
        // and reaps the child.
        ADD_FAILURE() << "the program was still running after " << options_.deadline_seconds
                      << " s and was killed";
    }

    // Without POLLIN the listener reports that every process under the
    // filter has gone.
    void take_notification(bool pending)
    {
        // The kernel refuses to fill a notification structure that is not zeroed.
        seccomp_notif notification{};
        if (!pending || ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
            // ENOENT means the stopped call went away before it was received, for example through
            // a signal; the listener stays good for later calls.
            if (pending && (errno == EINTR || errno == ENOENT))
                return;
            close(listener_);
            listener_ = -1;
            return;
        }
        stopped_call call(listener_, notification);
        // Recorded before the call runs, so this is the size asked for, even if the kernel then
        // writes less.
        if (options_.record_stdout_writes && is_write(call.nr()) && call.arg(0) == 1)
            result_.stdout_writes.push_back(bytes_written(call));
        if (notification.data.nr == __NR_exit_group) {
            // The program is still held in its exit call here, so its descriptors can be listed.
            // The exit of another process under the same filter is only passed on.
            if (call.pid() == pid_) {
                result_.fds_open_at_exit = open_fds(pid_);
                if (options_.at_exit)
                    options_.at_exit(pid_);
            }
        } else if (options_.on_call && wanted(call.nr())) {
            options_.on_call(call);
        }
        // Every call received gets here, because its thread stays blocked until the notification
        // is answered.
        call.pass_on();
    }

    // The filter also stops calls for this file's own use, such as write for record_stdout_writes;
    // on_call sees just those the caller listed. exit_group goes to at_exit and never to on_call,
    // even when listed.
    bool wanted(int nr) const
    {
        const auto &calls = options_.supervised_calls;
        return std::find(calls.begin(), calls.end(), nr) != calls.end();
    }

    pid_t pid_;
    int listener_;
    int out_, err_;
    const run_options &options_;
    run_result &result_;
};

} // namespace

run_result run_program(const std::vector<std::string> &argv, const run_options &options)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Setting at_exit or on_call alone does not turn supervision on.
    const bool supervised =
        options.watch_exit || options.record_stdout_writes || !options.supervised_calls.empty();
    int channel[2] = {-1, -1};
    if (supervised && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        throw std::runtime_error("socketpair failed");

    // Nothing is inherited from the test's own environment. Entries from the options are appended,
    // so a second PATH would stand beside the fixed one rather than replace it.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    env.insert(env.end(), options.env.begin(), options.env.end());
    // These arrays point into the strings of argv and env, which must therefore stay unchanged
    // until the exec.
    std::vector<char *> c_argv, c_env;
    for (const auto &a : argv)
        c_argv.push_back(const_cast<char *>(a.c_str()));
    c_argv.push_back(nullptr);
    for (const auto &e : env)
        c_env.push_back(const_cast<char *>(e.c_str()));
    c_env.push_back(nullptr);
    std::vector<int> calls = options.supervised_calls;
    calls.push_back(__NR_exit_group);
    if (options.record_stdout_writes) {
        calls.push_back(__NR_write);
        calls.push_back(__NR_writev);
    }
    // Removes repeats: write listed by the caller together with record_stdout_writes gives write,
    // exit_group, write, writev, which shrinks to three.
    std::sort(calls.begin(), calls.end());
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // If the descriptor is already 0, dup2 changes nothing and closing it would take standard
        // input away.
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
        if (options.stdout_closed)
            close(1);
        if (options.stderr_closed)
            close(2);
        if (supervised) {
            // From here the child's own calls pass the filter too. A supervised call made before
            // the parent holds the listener would wait for an answer nobody can give.
            const int listener = install_notify_filter(calls);
            if (listener < 0)
                child_fail("seccomp");
            send_fd(channel[1], listener);
            close(listener);
        }
        // No PATH search is made, so argv[0] must be a usable path. execve returns only on
        // failure, reported as status 127; a failed chdir gives 126.
        execve(c_argv[0], c_argv.data(), c_env.data());
        dprintf(2, "exec %s: %s\n", c_argv[0], strerror(errno));
        _exit(127);
    }
    // While the parent kept these write ends, its reads would never come to end of file.
    close(out[1]);
    close(err[1]);
    int listener = -1;
    if (supervised) {
        close(channel[1]);
        listener = receive_fd(channel[0]);
        close(channel[0]);
    }

    run_result result;
    std::thread feeder;
    // Runs beside the supervisor and is joined after it, so while_running must return by itself
    // once the program has gone.
    if (options.while_running)
        feeder = std::thread(options.while_running, pid);
    supervisor(pid, listener, out[0], err[0], options, result).run();
    if (feeder.joinable())
        feeder.join();
    close(out[0]);
    close(err[0]);

    int status = 0;
    // Until this wait the dead child keeps its process number, so the supervisor's kill cannot hit
    // an unrelated process.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Waits until the pipe is empty before writing the next piece, so no read can join two pieces;
// patience_ms applies to each piece afresh. Ten bytes in pieces of 4 go as 4, 4 and 2. piece must
// be above zero, or the loop never advances.
void feed_in_pieces(int fd, int read_end, const std::string &data, size_t piece, int patience_ms)
{
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        ASSERT_EQ(write(fd, data.data() + at, n), static_cast<ssize_t>(n));
        const auto deadline = clock::now() + std::chrono::milliseconds(patience_ms);
        int pending = 1;
        while (ioctl(read_end, FIONREAD, &pending) == 0 && pending > 0) {
            ASSERT_GT(milliseconds_until(deadline), 0)
                << "the reader stopped taking its input after " << at << " bytes";
            usleep(200);
        }
    }
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            // Marks a missing final newline so that a comparison shows it: "a\nb" gives "a" and
            // "b<no newline>", while empty text gives no lines.
            lines.push_back(text.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

::testing::AssertionResult one_write_per_line(const std::string &text,
                                              const std::vector<size_t> &writes)
{
    // Lengths include the newline: "ab\nc" needs writes of 3 and 1. Writes of 2, 1 and 1 carry the
    // same bytes but fail.
    std::vector<size_t> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(stop - start);
        start = stop;
    }
    if (writes == lines)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "writes of";
    for (size_t n : writes)
        failure << " " << n;
    failure << " bytes for lines of";
    for (size_t n : lines)
        failure << " " << n;
    return failure << " bytes";
}

} // namespace testing_support

// Runs a built program as a child process and collects what it left on its
// standard output and standard error and how it ended. The run is one place
// for everything a test may watch: a seccomp supervisor that stops the
// program's chosen system calls for the test to answer, a snapshot at
// exit_group, and a deadline after which a hung program is killed and the
// test fails, saying so.
#pragma once

#include "seccomp_notify.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct run_result {
    std::string out;
    std::string err;
    int exit_status = -1; // the exit code, or -1 when ended by a signal
    int signal = 0;
    bool timed_out = false; // killed at the deadline
    // Every descriptor open when the program called exit_group, in
    // ascending order (with run_options::watch_exit).
    std::vector<int> fds_open_at_exit;
    // The bytes of each write or writev to descriptor 1, in order (with
    // run_options::record_stdout_writes).
    std::vector<size_t> stdout_writes;
};

struct run_options {
    std::vector<std::string> env;             // "NAME=value", added to a minimal environment
    int stdin_fd = -1;                        // -1: /dev/null
    bool stdin_closed = false;                // start with descriptor 0 closed instead
    bool stdout_closed = false;               // start with descriptor 1 closed: out stays empty
    bool stderr_closed = false;               // start with descriptor 2 closed: err stays empty
    int stdout_fd = -1;                       // -1: a pipe collected into run_result::out
    std::string cwd;                          // empty: the test's own
    std::function<void()> in_child;           // runs in the child just before exec
    std::function<void(pid_t)> while_running; // runs beside the supervisor; must end by itself
    // Stops the program at exit_group: fds_open_at_exit, then at_exit.
    bool watch_exit = false;
    std::function<void(pid_t)> at_exit; // the program waits in exit_group meanwhile
    // Further calls (this host's numbers) that on_call answers; a call it
    // leaves unanswered runs as the program made it.
    std::vector<int> supervised_calls;
    std::function<void(stopped_call &)> on_call;
    int deadline_seconds = 60;
    // Records the size of every system call that writes to descriptor 1.
    bool record_stdout_writes = false;
};

// The command prefix that runs a target binary on this machine: empty for a
// native build, an emulator such as "qemu-arm -cpu arm926 -L sysroot" for a
// cross build. Taken from TEST_EMULATOR.
std::vector<std::string> emulator_prefix();

// The binary under test: the environment variable when set (a cross build's
// binary, say), else the one this build made.
std::string binary_under_test(const char *variable, const char *built);

run_result run_program(const std::vector<std::string> &argv, const run_options &options = {});

std::vector<std::string> lines_of(const std::string &text);

// Success when the writes, one by one, are the lines of text, each whole
// with its newline: no line in pieces, no two in one write.
::testing::AssertionResult one_write_per_line(const std::string &text,
                                              const std::vector<size_t> &writes);

// Writes data into fd `piece` bytes at a time, waiting after each until the
// reader at read_end has taken it all, so that every read gets exactly one
// piece. Gives up, failing the test, when the reader stops reading for
// `patience_ms`. tests/board/on-board/feed_pieces.c is the board's own copy, in C
// for its BusyBox root, kept apart on purpose.
void feed_in_pieces(int fd, int read_end, const std::string &data, size_t piece,
                    int patience_ms = 10000);

} // namespace testing_support

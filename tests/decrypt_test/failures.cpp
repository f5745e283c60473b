// decrypt's tables: failures: a message, "Unable to decrypt", status 1, nothing lost.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

enum class input_kind { regular, missing, directory };
enum class output_kind {
    fresh,
    existing,
    missing_directory,
    dev_full,
    same_by_name,
    same_by_other_path,
    hard_link,
    symbolic_link,
    key_file_by_path,
    key_file_by_symbolic_link,
};

struct failure_case {
    const char *name;
    input_kind input;
    output_kind output;
    std::vector<std::string> messages;
};

class failure : public decrypt_test, public ::testing::WithParamInterface<failure_case> {};

const std::vector<std::string> KEY_AS_OUTPUT = {"Output is the key file"};

// clang-format off
const failure_case failure_cases[] = {
    {"missing_input", input_kind::missing, output_kind::fresh, {"Unable to open input file"}},
    {"output_in_missing_directory", input_kind::regular, output_kind::missing_directory,
     OUTPUT_NOT_OPENED},
    // Nothing could be read, so no output is created or truncated.
    {"directory_as_input", input_kind::directory, output_kind::fresh, {"Read error"}},
    {"directory_as_input_keeps_an_existing_output", input_kind::directory, output_kind::existing,
     {"Read error"}},
    {"full_device_as_output", input_kind::regular, output_kind::dev_full, WRITE_ERROR},
    {"same_file_by_name", input_kind::regular, output_kind::same_by_name, SAME_FILE},
    {"same_file_by_other_path", input_kind::regular, output_kind::same_by_other_path, SAME_FILE},
    {"same_file_by_hard_link", input_kind::regular, output_kind::hard_link, SAME_FILE},
    {"same_file_by_symbolic_link", input_kind::regular, output_kind::symbolic_link, SAME_FILE},
    {"key_file_as_output", input_kind::regular, output_kind::key_file_by_path, KEY_AS_OUTPUT},
    {"key_file_as_output_by_symbolic_link", input_kind::regular,
     output_kind::key_file_by_symbolic_link, KEY_AS_OUTPUT},
    {"key_file_as_output_with_input_missing", input_kind::missing, output_kind::key_file_by_path,
     KEY_AS_OUTPUT},
};
// clang-format on

TEST_P(failure, reports_and_loses_nothing)
{
    const failure_case &c = GetParam();
    const std::string plain = random_bytes(3000, 5);
    std::string in = "in", out = "out";
    if (c.input == input_kind::regular)
        write_file(in_work(in), plain);
    if (c.input == input_kind::directory)
        std::filesystem::create_directory(in_work(in));
    constexpr const char PRECIOUS[] = "an existing output that must survive";
    switch (c.output) {
    case output_kind::fresh:
        break;
    case output_kind::existing:
        write_file(in_work(out), PRECIOUS);
        break;
    case output_kind::missing_directory:
        out = "no-such-dir/out";
        break;
    case output_kind::dev_full:
        out = "/dev/full";
        break;
    case output_kind::same_by_name:
        out = in;
        break;
    case output_kind::same_by_other_path:
        out = "./../work//in";
        break;
    case output_kind::hard_link:
        ASSERT_EQ(link(in_work(in).c_str(), in_work(out).c_str()), 0);
        break;
    case output_kind::symbolic_link:
        ASSERT_EQ(symlink("in", in_work(out).c_str()), 0);
        break;
    case output_kind::key_file_by_path:
        out = "./../key";
        break;
    case output_kind::key_file_by_symbolic_link:
        ASSERT_EQ(symlink(key_path.c_str(), in_work(out).c_str()), 0);
        break;
    }
    // Started without descriptor 0: the program must put /dev/null there
    // before it opens a file, so the files it leaves open show at exit.
    run_options options;
    options.stdin_closed = true;

    const run_result r = run({in, out}, options);

    EXPECT_EQ(lines_of(r.out), echo(in, out) + c.messages + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    if (c.input == input_kind::regular) {
        EXPECT_TRUE(same_bytes(read_file(in_work("in")), plain)) << "the input was changed";
    }
    if (c.output == output_kind::existing) {
        EXPECT_EQ(read_file(in_work(out)), PRECIOUS);
    } else if (c.output == output_kind::fresh) {
        EXPECT_FALSE(exists(in_work(out)));
    } else if (c.output == output_kind::missing_directory) {
        EXPECT_FALSE(exists(in_work("no-such-dir")));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, failure, ::testing::ValuesIn(failure_cases), row_name());

// Every refusal of the output is made on what was opened: a name checked
// and then opened could be given to another file in between. Here another
// process swaps the output's name between a link to a harmless file and a
// link to the file the row guards, while the runs go on; each run either
// writes the harmless file or refuses, the guarded file stays whole, and
// both outcomes are seen, so the race did run.
enum class guarded { input, key_file, log };

struct swap_case {
    const char *name;
    guarded target;
    std::vector<std::string> refusal;
};

class output_name_swapped : public decrypt_test, public ::testing::WithParamInterface<swap_case> {};

// clang-format off
const swap_case swap_cases[] = {
    {"to_the_input", guarded::input, SAME_FILE},
    {"to_the_key_file", guarded::key_file, KEY_AS_OUTPUT},
    {"to_the_file_standard_output_goes_to", guarded::log, {"Output is the standard output"}},
};
// clang-format on

TEST_P(output_name_swapped, never_costs_the_guarded_file_anything)
{
    const swap_case &c = GetParam();
    const std::string plain = random_bytes(4096, 61);
    write_file(in_work("in"), plain);
    // The harmless file beside the guarded one: a link that leads into
    // another directory than the one walked to is refused as well.
    const std::string guarded_path = c.target == guarded::key_file ? key_path
                                     : c.target == guarded::log    ? in_work("log")
                                                                   : in_work("in");
    const std::string harmless = std::filesystem::path(guarded_path).parent_path() / "harmless";
    write_file(harmless, "");
    // The name is a link from the first run on, whenever the swapper's
    // thread gets to run: a busy machine can start the first run before
    // it, which would then make a file of its own at the name.
    const std::string out = in_work("out");
    ASSERT_EQ(symlink(harmless.c_str(), out.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string fresh = in_work("out.new");
        for (bool to_guarded = true; !stop; to_guarded = !to_guarded) {
            unlink(fresh.c_str());
            if (symlink((to_guarded ? guarded_path : harmless).c_str(), fresh.c_str()) == 0)
                rename(fresh.c_str(), out.c_str());
        }
    });
    // Under valgrind a run takes most of a second: a few runs look for its
    // errors, and the race itself is proved by the other builds' 300.
    const std::vector<std::string> emulator = emulator_prefix();
    const bool memory_checked =
        !emulator.empty() && emulator[0].find("valgrind") != std::string::npos;
    const int runs = memory_checked ? 20 : 300;
    int refused = 0;
    int written = 0;
    for (int run_number = 0; run_number < runs && !HasFailure(); ++run_number) {
        run_options options;
        int log = -1;
        if (c.target == guarded::log) {
            log = open(guarded_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(log, 0);
            options.stdout_fd = log;
        }
        const run_result r = run({"in", "out"}, options);
        if (log >= 0)
            close(log);
        const std::vector<std::string> said =
            lines_of(c.target == guarded::log ? read_file(guarded_path) : r.out);
        if (said == echo("in", "out") + c.refusal + FAILED ||
            said == echo("in", "out") + OUTPUT_NOT_OPENED + FAILED) {
            ++refused;
            EXPECT_EQ(r.exit_status, 1);
        } else if (said == echo("in", "out") + END) {
            ++written;
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_TRUE(same_bytes(read_file(harmless), reference_xor(plain)));
        } else {
            ADD_FAILURE() << "run " << run_number << " said: " << ::testing::PrintToString(said);
        }
        EXPECT_TRUE(same_bytes(read_file(in_work("in")), plain))
            << "run " << run_number << " cut the input";
    }
    stop = true;
    swapper.join();
    RecordProperty("refused", refused);
    RecordProperty("written", written);
    if (!memory_checked) {
        EXPECT_GT(refused, 0) << "no run met the guarded file: the race never ran";
        EXPECT_GT(written, 0) << "no run met the harmless file: the race never ran";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, output_name_swapped, ::testing::ValuesIn(swap_cases), row_name());

// The messages go to standard output, so an output that is standard
// output's own file or pipe is refused before anything is touched; a
// character device (/dev/null, a terminal) takes both.
enum class stdout_kind { pipe, file_named_log, dev_null };

struct stdout_case {
    const char *name;
    stdout_kind standard_output;
    const char *output;
    bool refused;
};

class standard_output : public decrypt_test, public ::testing::WithParamInterface<stdout_case> {};

// clang-format off
const stdout_case stdout_cases[] = {
    {"dev_stdout_as_output_with_stdout_a_pipe", stdout_kind::pipe, "/dev/stdout", true},
    {"proc_fd_1_as_output_with_stdout_a_pipe", stdout_kind::pipe, "/proc/self/fd/1", true},
    {"the_file_stdout_goes_to_as_output", stdout_kind::file_named_log, "log", true},
    {"dev_stdout_as_output_with_stdout_a_file", stdout_kind::file_named_log, "/dev/stdout", true},
    {"dev_null_as_output_and_stdout", stdout_kind::dev_null, "/dev/null", false},
    {"another_file_than_stdout_s", stdout_kind::file_named_log, "out", false},
};
// clang-format on

TEST_P(standard_output, is_never_the_output)
{
    const stdout_case &c = GetParam();
    const std::string plain = random_bytes(3000, 19);
    write_file(in_work("in"), plain);
    run_options options;
    int stdout_fd = -1;
    if (c.standard_output == stdout_kind::file_named_log)
        stdout_fd = open(in_work("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    else if (c.standard_output == stdout_kind::dev_null)
        stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.stdout_fd = stdout_fd;

    const run_result r = run({"in", c.output}, options);
    if (stdout_fd >= 0)
        close(stdout_fd);

    const std::string messages =
        c.standard_output == stdout_kind::file_named_log ? read_file(in_work("log")) : r.out;
    if (c.refused) {
        EXPECT_EQ(lines_of(messages),
                  echo("in", c.output) + std::vector<std::string>{"Output is the standard output"} +
                      FAILED);
        EXPECT_EQ(r.exit_status, 1);
    } else {
        if (c.standard_output != stdout_kind::dev_null) {
            EXPECT_EQ(lines_of(messages), echo("in", c.output) + END);
        }
        EXPECT_EQ(r.exit_status, 0);
    }
    if (std::string(c.output) == "out") {
        EXPECT_TRUE(same_bytes(read_file(in_work("out")), reference_xor(plain)));
    }
    EXPECT_TRUE(same_bytes(read_file(in_work("in")), plain));
}

INSTANTIATE_TEST_SUITE_P(cases, standard_output, ::testing::ValuesIn(stdout_cases), row_name());

// A run that would read back what it writes (the input's own FIFO or pipe
// as the output, standard output's own file or pipe as the input) is
// refused at once, and nothing is read from or written to that pipe: it
// still holds exactly what the test put there.
enum class fed_back_kind {
    fifo,           // work/fifo, held open by the test, "link" a symbolic link to it
    fifo_alone,     // work/fifo and "link", with no reader or writer: an open waits
    standard_input, // standard input a pipe
    fifo_as_input,  // standard input work/fifo
    stdout_file,    // standard output appended to work/sin
    stdout_pipe,    // standard output the collected pipe
};

struct fed_back_case {
    const char *name;
    fed_back_kind kind;
    const char *input;
    const char *output;
    std::vector<std::string> said;
};

class fed_back : public decrypt_test, public ::testing::WithParamInterface<fed_back_case> {};

const std::vector<std::string> INPUT_IS_STDOUT = {"Input is the standard output"};

// clang-format off
const fed_back_case fed_back_cases[] = {
    {"fifo_named_twice", fed_back_kind::fifo, "fifo", "fifo", SAME_FILE},
    {"fifo_by_two_names", fed_back_kind::fifo, "fifo", "link", SAME_FILE},
    {"fifo_with_no_writer_named_twice", fed_back_kind::fifo_alone, "fifo", "fifo", SAME_FILE},
    {"fifo_with_no_writer_by_two_names", fed_back_kind::fifo_alone, "fifo", "link", SAME_FILE},
    {"standard_input_pipe_as_both", fed_back_kind::standard_input, "/dev/stdin", "/dev/stdin",
     SAME_FILE},
    {"fifo_as_standard_input_and_by_its_path", fed_back_kind::fifo_as_input, "/proc/self/fd/0",
     "fifo", SAME_FILE},
    {"file_standard_output_appends_to_as_input", fed_back_kind::stdout_file, "sin", "sout",
     INPUT_IS_STDOUT},
    {"standard_output_pipe_as_input", fed_back_kind::stdout_pipe, "/dev/stdout", "out",
     INPUT_IS_STDOUT},
};
// clang-format on

TEST_P(fed_back, is_refused_at_once)
{
    const fed_back_case &c = GetParam();
    constexpr const char IN_THE_PIPE[] = "hello";
    constexpr const char PLAIN[] = "the plain input";
    const std::string fifo = in_work("fifo");
    run_options options;
    // A run that reads its own writes never ends: fail soon instead.
    options.deadline_seconds = 10;
    int held = -1; // the test's end of the pipe or FIFO, read back afterwards
    int stdout_fd = -1;
    switch (c.kind) {
    case fed_back_kind::fifo_alone:
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(symlink("fifo", in_work("link").c_str()), 0);
        break;
    case fed_back_kind::fifo:
    case fed_back_kind::fifo_as_input:
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(symlink("fifo", in_work("link").c_str()), 0);
        // Read and write: no open of the FIFO waits for a partner.
        held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (c.kind == fed_back_kind::fifo_as_input)
            options.stdin_fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    case fed_back_kind::standard_input: {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        options.stdin_fd = fds[0];
        held = fds[1];
        break;
    }
    case fed_back_kind::stdout_file:
        write_file(in_work("sin"), PLAIN);
        stdout_fd = open(in_work("sin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        options.stdout_fd = stdout_fd;
        break;
    case fed_back_kind::stdout_pipe:
        break;
    }
    if (held >= 0) {
        ASSERT_EQ(write(held, IN_THE_PIPE, sizeof IN_THE_PIPE - 1),
                  static_cast<ssize_t>(sizeof IN_THE_PIPE - 1));
    }

    const run_result r = run({c.input, c.output}, options);

    const std::vector<std::string> expected = echo(c.input, c.output) + c.said + FAILED;
    if (c.kind == fed_back_kind::stdout_file) {
        close(stdout_fd);
        // The lines go where the caller sent them, after the untouched input.
        EXPECT_EQ(
            read_file(in_work("sin")), PLAIN + [&] {
                std::string lines;
                for (const auto &line : expected)
                    lines += line + "\n";
                return lines;
            }());
    } else {
        EXPECT_EQ(lines_of(r.out), expected);
    }
    EXPECT_EQ(r.exit_status, 1);
    if (held >= 0) {
        // The test's end is the read end of a pipe only for standard input.
        const int read_end = c.kind == fed_back_kind::standard_input ? options.stdin_fd : held;
        fcntl(read_end, F_SETFL, O_NONBLOCK);
        char left[64];
        const ssize_t n = read(read_end, left, sizeof left);
        EXPECT_EQ(std::string(left, static_cast<size_t>(std::max<ssize_t>(n, 0))), IN_THE_PIPE)
            << "what the pipe holds after the run";
        close(held);
    }
    if (options.stdin_fd >= 0)
        close(options.stdin_fd);
    EXPECT_FALSE(exists(in_work("out")));
    EXPECT_FALSE(exists(in_work("sout")));
}

INSTANTIATE_TEST_SUITE_P(cases, fed_back, ::testing::ValuesIn(fed_back_cases), row_name());

// Every line reaches standard output when it is printed: a run killed while
// it waits to open its input (a FIFO nobody writes to yet) has left both of
// its name lines in the log.
TEST_F(decrypt_test, run_killed_while_it_waits_has_left_its_lines)
{
    ASSERT_EQ(mkfifo(in_work("fifo").c_str(), 0600), 0);
    run_options options;
    options.supervised_calls = path_open_calls();
    bool killed = false;
    options.on_call = [&](stopped_call &call) {
        std::string path;
        if (opened_path(call, path) && path == "fifo") {
            kill(call.pid(), SIGKILL);
            killed = true;
            call.fail(EINTR);
        }
    };
    options.deadline_seconds = 20;

    const run_result r = run({"fifo", "out"}, options);

    EXPECT_TRUE(killed) << "the open of the FIFO was never seen";
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(lines_of(r.out), echo("fifo", "out"));
    EXPECT_FALSE(exists(in_work("out")));
}

// Two files on two fresh file systems can have the same inode number; only
// the device tells them apart.
TEST_F(decrypt_test, equal_inode_numbers_on_two_file_systems_are_two_files)
{
    SKIP_WITHOUT_A_SANDBOX();
    std::filesystem::create_directory(in_work("a"));
    std::filesystem::create_directory(in_work("b"));
    run_options options;
    options.in_child = [] {
        two_fresh_tmpfs(
            [] {
                write_file("a/in", "plain text");
                write_file("b/out", "an existing output");
            },
            "a/in", "b/out");
    };

    const run_result r = run({"a/in", "b/out"}, options);

    if (r.exit_status == INODES_DIFFER) {
        GTEST_SKIP() << "tmpfs here numbers the first files of two mounts differently";
    }
    EXPECT_EQ(lines_of(r.out), echo("a/in", "b/out") + END);
    EXPECT_EQ(r.exit_status, 0);
}

// A reader that goes away and a file size limit are failed writes like any
// other: reported, status 1, no death by signal, and what did reach the
// output is correct.
struct refused_write_case {
    const char *name;
    size_t input_size;
    // Sets the output up (its name, the run's options) and gives how many
    // bytes reach it; then, after the run, what did.
    std::function<size_t(const std::string &work, std::string &out, run_options &options,
                         std::string &received)>
        arrange;
};

class refused_write : public decrypt_test,
                      public ::testing::WithParamInterface<refused_write_case> {};

const refused_write_case refused_write_cases[] = {
    // More than a pipe holds, so the run cannot end before the reader quits.
    {"output_whose_reader_quits", 1 << 20,
     [](const std::string &work, std::string &out, run_options &options, std::string &received) {
         constexpr size_t TAKEN = 3000;
         out = "fifo";
         EXPECT_EQ(mkfifo((work + "/fifo").c_str(), 0600), 0);
         options.while_running = [work, &received](pid_t) {
             const int fd = open((work + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(fd, 0);
             received = drain_reader(fd, TAKEN);
             close(fd);
         };
         return TAKEN;
     }},
    // Inside the 40th block: a short write, then EFBIG. Large enough that an
    // emulator's own trace log stays below it.
    {"file_size_limit", 64 * 1024,
     [](const std::string &, std::string &, run_options &options, std::string &) {
         constexpr rlim_t LIMIT = 40000;
         options.in_child = [] {
             const rlimit limit{LIMIT, LIMIT};
             setrlimit(RLIMIT_FSIZE, &limit);
         };
         return static_cast<size_t>(LIMIT);
     }},
};

TEST_P(refused_write, is_a_write_error)
{
    const refused_write_case &c = GetParam();
    const std::string plain = random_bytes(c.input_size, 13);
    write_file(in_work("in"), plain);
    std::string out = "out";
    std::string received;
    run_options options;
    const size_t reached = c.arrange(work, out, options, received);
    if (HasFatalFailure())
        return;

    const run_result r = run({"in", out}, options);

    EXPECT_EQ(lines_of(r.out), echo("in", out) + WRITE_ERROR + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.signal, 0);
    if (out == "out")
        received = read_file(in_work(out));
    EXPECT_TRUE(same_bytes(received, reference_xor(plain).substr(0, reached)));
}

INSTANTIATE_TEST_SUITE_P(cases, refused_write, ::testing::ValuesIn(refused_write_cases),
                         row_name());

} // namespace

// The built decrypt binary, run in a scratch directory with a key file of the
// test's own, its output checked against a byte-at-a-time XOR written here.
#include "files.h"
#include "run_program.h"
#include "sandbox.h"
#include "seccomp_notify.h"
#include "table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

using testing_support::operator<<;

const std::string BINARY = binary_under_test("DECRYPT_BINARY", DECRYPT_BINARY);

// The ELF machine a binary is for (e_machine, at offset 18 in either
// class's header), or -1.
int elf_machine(const std::string &path)
{
    const std::string header = read_file(path).substr(0, 20);
    if (header.size() < 20 || header.compare(0, 4,
                                             "\x7f"
                                             "ELF") != 0)
        return -1;
    return static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8;
}

// The fault library is a preload library of this machine: it can go into
// the binary under test when that is this machine's too (natively or under
// valgrind), not into an emulated ARM one.
bool fault_library_fits()
{
    static const bool fits = elf_machine(BINARY) == elf_machine("/proc/self/exe");
    return fits;
}
const std::string KEY = "K3y!t3sT";

std::string reference_xor(const std::string &data, const std::string &key = KEY)
{
    std::string out = data;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

// Says where two byte strings first differ instead of printing both.
::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}

std::string random_bytes(size_t n, unsigned seed = 1)
{
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        names.insert(entry.path().string());
    return names;
}

std::vector<std::string> echo(const std::string &in, const std::string &out)
{
    return {"input file is " + in, "output filename is " + out};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> USAGE = {"decrypt utility Usage:",
                                        "\t decrypt <input filename> <output filename>"};
const std::vector<std::string> TOO_LONG = {"File name too long - Max length is 256"};
const std::vector<std::string> FAILED = {"Unable to decrypt"};
const std::vector<std::string> END = {"End of file"};

// A scratch directory holding the key file; decrypt runs inside it. Every
// run must leave the key file as it was and close what it opened: at exit
// only the standard descriptors it started with may be open.
class decrypt_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        key_path = dir / "key";
        write_file(key_path, KEY);
        key_variable = key_path;
        work = dir / "work";
        std::filesystem::create_directory(work);
    }

    run_result run(const std::vector<std::string> &args, run_options options = {})
    {
        std::vector<std::string> argv = emulator_prefix();
        argv.push_back(BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        if (key_variable)
            options.env.push_back("DECRYPT_KEY_FILE=" + *key_variable);
        if (options.cwd.empty())
            options.cwd = work;
        options.record_stdout_writes = true;
        // An emulator or valgrind holds descriptors of its own.
        const bool native = emulator_prefix().empty();
        options.watch_exit = native;
        run_result r = run_program(argv, options);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find(KEY), std::string::npos) << "the key was printed";
        // A line in pieces would mix with another run's in a shared log.
        if (options.stdout_fd < 0 && !options.stdout_closed) {
            EXPECT_TRUE(one_write_per_line(r.out, r.stdout_writes));
        }
        // A program killed by a signal never reaches exit_group. A standard
        // descriptor it started without is /dev/null by then, so a file of
        // its own can never have taken that number.
        if (native && r.signal == 0) {
            EXPECT_EQ(r.fds_open_at_exit, (std::vector<int>{0, 1, 2}))
                << "descriptors open at exit";
        }
        if (exists(key_path) && std::filesystem::is_regular_file(key_path)) {
            EXPECT_EQ(read_file(key_path), key_content) << "the key file was changed";
        }
        return r;
    }

    std::string in_work(const std::string &name) const { return work + "/" + name; }

    temp_dir dir;
    std::string key_path;
    std::string key_content = KEY;
    std::optional<std::string> key_variable; // DECRYPT_KEY_FILE; nullopt: unset
    std::string work;
};

// ---- the command line: nothing is opened, nothing is touched ----

// A relative name of exactly `bytes` bytes through directories (one name
// component may hold only 255 bytes), created when `create` is set.
// Two-byte characters make the byte count differ from the character count.
std::string name_of_length(size_t bytes)
{
    const std::string dir_a = std::string(100, 'a') + "\xc3\xa9"; // ends in é
    const std::string dir_b = std::string(100, 'b');
    std::string name = dir_a + "/" + dir_b + "/";
    std::string leaf;
    while (name.size() + leaf.size() + 2 <= bytes)
        leaf += "\xc3\xa9";
    while (name.size() + leaf.size() < bytes)
        leaf += "f";
    return name + leaf;
}

struct command_line_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> out;
};

class command_line : public decrypt_test,
                     public ::testing::WithParamInterface<command_line_case> {};

const std::string LONG_NAME = name_of_length(257);
// 129 characters, 257 bytes.
const std::string LONG_IN_BYTES_ONLY = [] {
    std::string name;
    for (int i = 0; i < 128; ++i)
        name += "\xc3\xa9";
    return name + "x";
}();

// clang-format off
const command_line_case command_line_cases[] = {
    {"no_arguments", {}, USAGE},
    {"one_argument", {"in"}, USAGE},
    {"three_arguments", {"in", "out", "extra"}, USAGE},
    {"input_name_257_bytes", {LONG_NAME, "out"}, TOO_LONG},
    {"output_name_257_bytes", {"in", LONG_NAME}, TOO_LONG},
    {"both_names_257_bytes", {LONG_NAME, LONG_NAME}, TOO_LONG},
    {"name_of_257_bytes_in_fewer_characters", {LONG_IN_BYTES_ONLY, "out"}, TOO_LONG},
};
// clang-format on

TEST_P(command_line, refuses_without_touching_a_file)
{
    const command_line_case &c = GetParam();
    write_file(in_work("in"), "plain");
    write_file(in_work("out"), "existing");
    const auto before = listing(work);

    const run_result r = run(c.args);

    EXPECT_EQ(lines_of(r.out), c.out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(listing(work), before);
    EXPECT_EQ(read_file(in_work("out")), "existing");
}

INSTANTIATE_TEST_SUITE_P(cases, command_line, ::testing::ValuesIn(command_line_cases), row_name());

TEST_F(decrypt_test, names_of_256_bytes_are_used_whole)
{
    const std::string in_name = name_of_length(256);
    std::string out_name = in_name;
    out_name.back() = 'g';
    ASSERT_EQ(in_name.size(), 256u);
    std::filesystem::create_directories(std::filesystem::path(in_work(in_name)).parent_path());
    const std::string plain = random_bytes(100);
    write_file(in_work(in_name), plain);

    const run_result r = run({in_name, out_name});

    EXPECT_EQ(lines_of(r.out), echo(in_name, out_name) + END);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(read_file(in_work(out_name)), reference_xor(plain)));
}

// ---- the transform: output equals the reference XOR ----

struct content_case {
    const char *name;
    size_t input_size;
    std::string existing_output; // empty: no output file before the run
};

class transform : public decrypt_test, public ::testing::WithParamInterface<content_case> {};

// clang-format off
const content_case content_cases[] = {
    {"empty", 0, ""},
    {"one_byte", 1, ""},
    {"less_than_a_word", 7, ""},
    {"one_key_length", 8, ""},
    {"one_block_less_one", 1023, ""},
    {"one_block", 1024, ""},
    {"one_block_and_one_byte", 1025, ""},
    {"blocks_and_odd_tail", 3 * 1024 + 13, ""},
    {"empty_input_truncates_output", 0, "old output"},
    {"longer_output_cut_to_input", 10, std::string(5000, 'x')},
};
// clang-format on

TEST_P(transform, writes_the_key_stream_xor)
{
    const content_case &c = GetParam();
    const std::string plain = random_bytes(c.input_size, static_cast<unsigned>(c.input_size));
    write_file(in_work("in"), plain);
    if (!c.existing_output.empty())
        write_file(in_work("out"), c.existing_output);

    const run_result r = run({"in", "out"});

    EXPECT_EQ(lines_of(r.out), echo("in", "out") + END);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(read_file(in_work("out")), reference_xor(plain)));
    EXPECT_TRUE(same_bytes(read_file(in_work("in")), plain));
}

INSTANTIATE_TEST_SUITE_P(cases, transform, ::testing::ValuesIn(content_cases), row_name());

TEST_F(decrypt_test, zero_bytes_come_out_as_the_key_repeated)
{
    write_file(in_work("zeros"), std::string(19, '\0'));
    const run_result r = run({"zeros", "out"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(in_work("out")), KEY + KEY + KEY.substr(0, 3));
}

TEST_F(decrypt_test, second_pass_restores_the_input)
{
    const std::string plain = random_bytes(1 << 20, 7);
    write_file(in_work("plain"), plain);
    ASSERT_EQ(run({"plain", "cipher"}).exit_status, 0);
    ASSERT_EQ(run({"cipher", "back"}).exit_status, 0);
    EXPECT_NE(read_file(in_work("cipher")), plain);
    EXPECT_TRUE(same_bytes(read_file(in_work("back")), plain));
}

TEST_F(decrypt_test, name_beginning_with_a_dash_is_a_file)
{
    write_file(in_work("-in"), "abc");
    const run_result r = run({"-in", "--out"});
    EXPECT_EQ(lines_of(r.out), echo("-in", "--out") + END);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(read_file(in_work("--out")), reference_xor("abc")));
}

// Input or key from a pipe that hands over one piece at a time: the key
// position must carry over from one read to the next, whole steps of words
// must be taken at every key position, and a key that arrives in pieces is
// still the key.
enum class piped { input, key };

struct pipe_case {
    const char *name;
    piped what;
    size_t piece;
};

class pipe_reads : public decrypt_test, public ::testing::WithParamInterface<pipe_case> {};

// clang-format off
const pipe_case pipe_cases[] = {
    {"input_in_pieces_of_5_bytes", piped::input, 5},
    // more than a step of 64 bytes, and every key position in turn
    {"input_in_pieces_of_67_bytes", piped::input, 67},
    {"input_in_pieces_of_203_bytes", piped::input, 203},
    {"key_in_pieces_of_3_bytes", piped::key, 3},
};
// clang-format on

TEST_P(pipe_reads, give_the_same_output_as_one_read)
{
    const pipe_case &c = GetParam();
    const std::string plain = random_bytes(1500, 3);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string in = "/dev/stdin";
    if (c.what == piped::key) {
        key_variable = "/dev/stdin";
        in = "in";
        write_file(in_work(in), plain);
    }
    run_options options;
    options.stdin_fd = pipe_fds[0];
    options.while_running = [&](pid_t) {
        feed_in_pieces(pipe_fds[1], pipe_fds[0], c.what == piped::key ? KEY : plain, c.piece);
        close(pipe_fds[1]);
    };

    const run_result r = run({in, "out"}, options);
    close(pipe_fds[0]);

    EXPECT_EQ(lines_of(r.out), echo(in, "out") + END);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(read_file(in_work("out")), reference_xor(plain)));
}

INSTANTIATE_TEST_SUITE_P(cases, pipe_reads, ::testing::ValuesIn(pipe_cases), row_name());

TEST_F(decrypt_test, devices_are_not_taken_for_the_same_file)
{
    const run_result r = run({"/dev/null", "/dev/null"});
    EXPECT_EQ(lines_of(r.out), echo("/dev/null", "/dev/null") + END);
    EXPECT_EQ(r.exit_status, 0);
}

// Started with standard descriptors closed (a daemon's child, a start-up
// script's `<&- >&-`): no file of the run may take a standard number, or
// "End of file" would be written into the output.
struct closed_case {
    const char *name;
    bool in, out, err; // closed at the start
    // Early in a boot: /dev is an empty directory, with no null device.
    bool no_dev_null = false;
};

class closed_standard_descriptors : public decrypt_test,
                                    public ::testing::WithParamInterface<closed_case> {};

// clang-format off
const closed_case closed_cases[] = {
    {"input_and_output_closed", true, true, false},
    {"output_closed", false, true, false},
    {"all_three_closed", true, true, true},
    {"error_output_closed", false, false, true},
    {"input_and_output_closed_and_no_dev_null", true, true, false, true},
    {"all_three_closed_and_no_dev_null", true, true, true, true},
};
// clang-format on

TEST_P(closed_standard_descriptors, leave_the_output_exactly_the_transform)
{
    const closed_case &c = GetParam();
    const std::string plain = random_bytes(3000, 23);
    write_file(in_work("in"), plain);
    run_options options;
    options.stdin_closed = c.in;
    options.stdout_closed = c.out;
    options.stderr_closed = c.err;
    if (c.no_dev_null) {
        const std::string reason = sandbox_unavailable_reason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        options.in_child = [] {
            if (!enter_private_mounts() || mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0)
                _exit(120);
        };
    }

    const run_result r = run({"in", "out"}, options);

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(read_file(in_work("out")), reference_xor(plain)));
    EXPECT_EQ(lines_of(r.out), c.out ? std::vector<std::string>{} : echo("in", "out") + END);
}

INSTANTIATE_TEST_SUITE_P(cases, closed_standard_descriptors, ::testing::ValuesIn(closed_cases),
                         row_name());

// Standard input closed at the start, then named as the input: there is no
// such input, and the run must fail as for a missing one, leaving an
// existing output as it was (its stand-in is not an empty file to read).
class closed_standard_input_named : public decrypt_test,
                                    public ::testing::WithParamInterface<const char *> {};

TEST_P(closed_standard_input_named, as_the_input_is_no_input)
{
    if (!emulator_prefix().empty()) {
        GTEST_SKIP() << "qemu-user opens files of its own at start-up, which take the closed "
                        "descriptor before the program runs";
    }
    const std::string name = GetParam();
    const std::string earlier = "an existing output that must survive";
    write_file(in_work("out"), earlier);
    run_options options;
    options.stdin_closed = true;

    const run_result r = run({name, "out"}, options);

    EXPECT_EQ(lines_of(r.out), echo(name, "out") + std::vector<std::string>{"Read error"} + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(read_file(in_work("out")), earlier);
}

INSTANTIATE_TEST_SUITE_P(names, closed_standard_input_named,
                         ::testing::Values("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string row = info.param + 1;
                             std::replace(row.begin(), row.end(), '/', '_');
                             return row;
                         });

// A user in a root it may not read, with no /dev/null: nothing can take
// closed descriptor 1, which the input or the output would get. The run
// stops before it opens anything.
TEST_F(decrypt_test, closed_standard_output_with_nothing_to_stand_in_stops_the_run)
{
    const std::string reason = sandbox_unavailable_reason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    if (!emulator_prefix().empty()) {
        GTEST_SKIP() << "qemu-user maps / into its C library's root, so its open cannot be told";
    }
    write_file(in_work("in"), random_bytes(100, 41));
    run_options options;
    options.stdout_closed = true;
    options.cwd = work;
    options.env = {"DECRYPT_KEY_FILE=" + key_path};
    options.in_child = [] {
        if (!enter_private_mounts() || mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0)
            _exit(120);
    };
    bool refused = false;
    options.supervised_calls = path_open_calls();
    options.on_call = [&](stopped_call &call) {
        std::string path;
        if (opened_path(call, path) && path == "/") {
            refused = true;
            call.fail(EACCES);
        }
    };
    options.watch_exit = true;

    const run_result r = run_program({BINARY, "in", "out"}, options);

    EXPECT_TRUE(refused) << "the root directory was never asked for";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.fds_open_at_exit, (std::vector<int>{0, 2})) << "descriptors open at exit";
    EXPECT_FALSE(exists(in_work("out")));
}

// ---- durability: what was written is on the disk before "End of file" ----

// Where a row's output is, set up by the row itself.
struct sync_setup {
    std::string out = "out";
    // Where the output's bytes are read back, in the work directory: empty
    // for what came through the reader, "-" for nowhere (/dev/null).
    std::string written_at = "out";
    run_options options{};
    int reader = -1; // a FIFO's or pipe's read end, drained while the run goes
    int writer = -1; // the pipe's write end, closed here once the run has it
    std::string skip{};
};

// Which call the supervisor fails with the row's error: the first fsync (the
// output's), the second (its directory's), or the directory's open.
enum class sync_fails { none, output, directory, directory_open };

struct sync_case {
    const char *name;
    std::function<void(const std::string &work, sync_setup &)> arrange;
    sync_fails fails;
    int error;
    // What each fsync names: a path in the work directory ("." for itself),
    // an absolute one, or "pipe:" for a pipe; "sync()" stands for a sync of
    // everything.
    std::vector<std::string> synced;
    std::vector<std::string> messages; // empty: success
};

class sync_before_success : public decrypt_test, public ::testing::WithParamInterface<sync_case> {};

const std::vector<std::string> WRITE_ERROR = {"Write error"};

const auto fresh = [](const std::string &, sync_setup &) {};
const auto existing_longer = [](const std::string &work, sync_setup &) {
    write_file(work + "/out", std::string(10000, 'x'));
};
const auto in_a_directory_below = [](const std::string &work, sync_setup &setup) {
    std::filesystem::create_directory(work + "/sub");
    setup.out = setup.written_at = "sub/out";
};
const auto fifo_with_a_reader = [](const std::string &work, sync_setup &setup) {
    setup.out = "fifo";
    setup.written_at = "";
    ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0600), 0);
    setup.reader = open((work + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(setup.reader, 0);
};

// clang-format off
const sync_case sync_cases[] = {
    // the name of a new file lives in its directory, synced after the file
    {"new_output_then_its_directory", fresh, sync_fails::none, 0, {"out", "."}, {}},
    {"longer_output_replaced", existing_longer, sync_fails::none, 0, {"out", "."}, {}},
    {"output_in_a_directory_below", in_a_directory_below, sync_fails::none, 0, {"sub/out", "sub"},
     {}},
    // the data never reached the disk: no "End of file"
    {"sync_of_the_output_fails", fresh, sync_fails::output, EIO, {"out"}, WRITE_ERROR},
    {"sync_of_the_output_finds_the_disk_full", fresh, sync_fails::output, ENOSPC, {"out"},
     WRITE_ERROR},
    {"sync_of_the_directory_fails", fresh, sync_fails::directory, EIO, {"out", "."}, WRITE_ERROR},
    // an ext4 that an I/O error turned read-only says EROFS: its data is lost
    {"sync_of_the_output_says_erofs", fresh, sync_fails::output, EROFS, {"out"}, WRITE_ERROR},
    {"sync_of_the_directory_says_erofs", fresh, sync_fails::directory, EROFS, {"out", "."},
     WRITE_ERROR},
    {"sync_of_the_output_says_einval", fresh, sync_fails::output, EINVAL, {"out"}, WRITE_ERROR},
    // CIFS and 9p cannot sync a directory; the file itself was synced
    {"directory_that_cannot_be_synced", fresh, sync_fails::directory, EINVAL, {"out", "."}, {}},
    // the directory "/out" is in is "/", not the working directory
    {"output_directly_under_the_root",
     [](const std::string &work, sync_setup &setup) {
         setup.skip = sandbox_unavailable_reason();
         // qemu-user's -L takes every absolute path, "/" too, to its C
         // library's root first where that has the name: the directory
         // opened is that root, and the output, which it has not, is made
         // in the real one. decrypt sees that they differ, and refuses.
         const std::vector<std::string> emulator = emulator_prefix();
         const auto l = std::find(emulator.begin(), emulator.end(), "-L");
         if (l != emulator.end() && l + 1 != emulator.end() &&
             std::filesystem::canonical(*(l + 1)) != "/")
             setup.skip = "qemu-user's -L gives / as its C library's root, not the one the "
                          "output is made in";
         setup.out = "/out";
         setup.written_at = "root/out";
         const std::string root = work + "/root";
         std::filesystem::create_directory(root);
         setup.options.in_child = [root, work] {
             if (!enter_private_mounts() || !root_of_its_own(root) || chroot(root.c_str()) != 0 ||
                 chdir(work.c_str()) != 0)
                 _exit(120);
         };
     },
     sync_fails::none, 0, {"root/out", "root"}, {}},
    // a name that is a link is made where the links lead, and that
    // directory holds it: an existing file, a new one through a dangling
    // link, and a link to a relative link
    {"output_a_link_into_another_directory",
     [](const std::string &work, sync_setup &setup) {
         std::filesystem::create_directory(work + "/other");
         write_file(work + "/other/out", std::string(10000, 'x'));
         ASSERT_EQ(symlink("other/out", (work + "/out").c_str()), 0);
         setup.written_at = "other/out";
     },
     sync_fails::none, 0, {"other/out", "other"}, {}},
    {"output_a_dangling_link_into_another_directory",
     [](const std::string &work, sync_setup &setup) {
         std::filesystem::create_directory(work + "/other");
         ASSERT_EQ(symlink((work + "/other/new").c_str(), (work + "/out").c_str()), 0);
         setup.written_at = "other/new";
     },
     sync_fails::none, 0, {"other/new", "other"}, {}},
    {"output_a_link_to_a_link",
     [](const std::string &work, sync_setup &setup) {
         std::filesystem::create_directory(work + "/sub");
         std::filesystem::create_directory(work + "/other");
         ASSERT_EQ(symlink((work + "/sub/first").c_str(), (work + "/out").c_str()), 0);
         ASSERT_EQ(symlink("../other/new", (work + "/sub/first").c_str()), 0);
         setup.written_at = "other/new";
     },
     sync_fails::none, 0, {"other/new", "other"}, {}},
    // a drop box its writers may not read: every name is synced instead
    {"directory_that_cannot_be_opened", fresh, sync_fails::directory_open, EACCES,
     {"out", "sync()"}, {}},
    {"directory_that_is_gone", fresh, sync_fails::directory_open, ENOENT, {"out"}, WRITE_ERROR},
    // nothing to make durable: the kernel's own answer for a pipe, a FIFO or
    // a character device is not an error
    {"fifo_as_output", fifo_with_a_reader, sync_fails::none, 0, {"fifo", "."}, {}},
    {"fifo_sync_that_says_erofs", fifo_with_a_reader, sync_fails::output, EROFS, {"fifo", "."},
     {}},
    {"fifo_sync_that_says_enotsup", fifo_with_a_reader, sync_fails::output, ENOTSUP,
     {"fifo", "."}, {}},
    // The pipe's write end is the program's standard input, reopened by name
    // as its output. /dev/stdin leads through /proc/self/fd/0 to the pipe,
    // whose link names no directory: the directory is the descriptors' own,
    // which says EINVAL, as one that cannot be synced does.
    {"pipe_as_output",
     [](const std::string &, sync_setup &setup) {
         setup.out = "/dev/stdin";
         setup.written_at = "";
         int ends[2];
         ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
         setup.reader = ends[0];
         setup.writer = setup.options.stdin_fd = ends[1];
     },
     sync_fails::none, 0, {"pipe:", "/proc/self/fd"}, {}},
    {"dev_null_as_output",
     [](const std::string &, sync_setup &setup) { setup.out = "/dev/null"; setup.written_at = "-"; },
     sync_fails::none, 0, {"/dev/null", "/dev"}, {}},
};
// clang-format on

// Reads a FIFO or pipe until its writer has come and gone, for at most 30 s.
std::string drain_reader(int fd)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, static_cast<size_t>(n));
        else if (n == 0 && (p.revents & POLLHUP) != 0)
            break;
    }
    return data;
}

TEST_P(sync_before_success, or_it_is_a_write_error)
{
    const sync_case &c = GetParam();
    const std::string plain = random_bytes(3000, 29);
    write_file(in_work("in"), plain);
    sync_setup setup;
    c.arrange(work, setup);
    if (HasFatalFailure())
        return;
    if (!setup.skip.empty()) {
        GTEST_SKIP() << setup.skip;
    }
    run_options &options = setup.options;
    std::string through_reader;
    if (setup.reader >= 0) {
        options.while_running = [&](pid_t) {
            if (setup.writer >= 0)
                close(setup.writer);
            through_reader = drain_reader(setup.reader);
        };
    }
    std::vector<std::string> synced;
    int syncs = 0;
    options.supervised_calls = {__NR_fsync, __NR_sync};
    if (c.fails == sync_fails::directory_open)
        options.supervised_calls.push_back(__NR_openat);
    options.on_call = [&](stopped_call &call) {
        if (call.nr() == __NR_openat) {
            // The directory's open is the only one asking for a directory.
            if ((call.arg(2) & O_DIRECTORY) != 0)
                call.fail(c.error);
            return;
        }
        if (call.nr() == __NR_sync) {
            synced.push_back("sync()");
            return;
        }
        const std::string fd_link = call.descriptor_path(0);
        std::error_code ignored;
        std::string name = std::filesystem::read_symlink(fd_link, ignored).string();
        if (name == "/proc/" + std::to_string(call.pid()) + "/fd")
            name = "/proc/self/fd";
        synced.push_back(name);
        ++syncs;
        const bool fail = (c.fails == sync_fails::output && syncs == 1) ||
                          (c.fails == sync_fails::directory && syncs == 2);
        if (fail)
            call.fail(c.error);
    };

    const run_result r = run({"in", setup.out}, options);
    if (setup.reader >= 0)
        close(setup.reader);

    EXPECT_EQ(lines_of(r.out),
              echo("in", setup.out) + (c.messages.empty() ? END : c.messages + FAILED));
    EXPECT_EQ(r.exit_status, c.messages.empty() ? 0 : 1);
    std::vector<std::string> expected;
    const std::string here = std::filesystem::canonical(work).string();
    for (const std::string &name : c.synced)
        expected.push_back(name == "." ? here
                           : name[0] == '/' || name == "pipe:" || name == "sync()"
                               ? name
                               : here + "/" + name);
    for (auto &name : synced)
        if (name.rfind("pipe:", 0) == 0)
            name = "pipe:";
    EXPECT_EQ(synced, expected) << "what the fsyncs named";
    if (setup.written_at != "-") {
        const std::string written =
            setup.written_at.empty() ? through_reader : read_file(in_work(setup.written_at));
        EXPECT_TRUE(same_bytes(written, reference_xor(plain)));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, sync_before_success, ::testing::ValuesIn(sync_cases), row_name());

// The directory synced is the one the output's name went into: held from
// before the output is made, not looked up again by its path, which a
// link may have taken over while the input was still coming.
TEST_F(decrypt_test, directory_replaced_by_a_link_meanwhile_is_not_the_one_synced)
{
    const std::string plain = random_bytes(3000, 43);
    ASSERT_EQ(mkfifo(in_work("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(in_work("sub"));
    std::filesystem::create_directory(in_work("other"));
    run_options options;
    options.while_running = [&](pid_t) {
        const int fifo = open_fifo_for_writing(in_work("fifo"));
        ASSERT_GE(fifo, 0) << "decrypt never opened its input";
        ASSERT_EQ(write(fifo, plain.data(), 1000), 1000);
        // The output is made after the first block; then the directory's
        // path is given to a link.
        for (int i = 0; i < 10000 && !exists(in_work("sub/out")); ++i)
            usleep(1000);
        ASSERT_EQ(rename(in_work("sub").c_str(), in_work("moved").c_str()), 0);
        ASSERT_EQ(symlink("other", in_work("sub").c_str()), 0);
        ASSERT_EQ(write(fifo, plain.data() + 1000, plain.size() - 1000),
                  static_cast<ssize_t>(plain.size() - 1000));
        close(fifo);
    };
    std::vector<std::string> synced;
    options.supervised_calls = {__NR_fsync};
    options.on_call = [&](stopped_call &call) {
        std::error_code ignored;
        synced.push_back(std::filesystem::read_symlink(call.descriptor_path(0), ignored).string());
    };

    const run_result r = run({"fifo", "sub/out"}, options);

    EXPECT_EQ(lines_of(r.out), echo("fifo", "sub/out") + END);
    EXPECT_EQ(r.exit_status, 0);
    const std::string moved = std::filesystem::canonical(in_work("moved")).string();
    EXPECT_EQ(synced, (std::vector<std::string>{moved + "/out", moved})) << "what the fsyncs named";
    EXPECT_TRUE(same_bytes(read_file(in_work("moved/out")), reference_xor(plain)));
}

// The directory synced is the one that holds the new name: a link at the
// output's name changed after its directory was opened and before the
// output's open puts the name into another directory, which was not the one
// held. The run refuses rather than sync the wrong one.
TEST_F(decrypt_test, output_link_changed_at_its_open_is_refused)
{
    const std::string plain = random_bytes(3000, 44);
    write_file(in_work("in"), plain);
    std::filesystem::create_directory(in_work("a"));
    std::filesystem::create_directory(in_work("b"));
    ASSERT_EQ(symlink("a/out", in_work("out").c_str()), 0);
    run_options options;
    bool relinked = false;
    std::vector<std::string> synced;
    options.supervised_calls = path_open_calls();
    options.supervised_calls.push_back(__NR_fsync);
    options.on_call = [&](stopped_call &call) {
        if (call.nr() == __NR_fsync) {
            synced.push_back(call.descriptor_path(0));
            return;
        }
        open_request request;
        if (!relinked && read_open_request(call, request) && request.path == "out" &&
            (request.flags & O_CREAT) != 0) {
            relinked = unlink(in_work("out").c_str()) == 0 &&
                       symlink("b/out", in_work("out").c_str()) == 0;
        }
    };

    const run_result r = run({"in", "out"}, options);

    EXPECT_TRUE(relinked) << "the output's open was never seen";
    EXPECT_EQ(lines_of(r.out),
              echo("in", "out") + std::vector<std::string>{"Unable to open output file"} + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(synced, std::vector<std::string>{}) << "a sync for a name it cannot keep";
    EXPECT_FALSE(exists(in_work("a/out")));
    EXPECT_EQ(read_file(in_work("b/out")), "") << "nothing is written into the name";
}

// A block device holds data like a file: given as input and output, by one
// name or by two nodes of the same disk, it would be XORed in place. A loop
// device and the image behind it are one disk too, either way round. A
// character node of the disk's numbers is another device, not the disk.
// The sync of a block device is judged as a file's.
struct block_case {
    const char *name;
    // The input and output, given the loop device, its image and the
    // directory the run starts in; then what the run must say.
    std::function<void(const std::string &loop, const std::string &image, const std::string &work,
                       std::string &in, std::string &out, run_options &options)>
        arrange;
    std::vector<std::string> said;
};

class block_device : public decrypt_test, public ::testing::WithParamInterface<block_case> {};

// A second loop device over the row's image, at a byte offset, detached at
// the row's end; its path, or empty when none can be had.
std::vector<std::string> further_loops;
std::string second_loop(const std::string &image, const std::string &options)
{
    FILE *p =
        popen(("losetup --find --show " + options + " " + image + " 2> /dev/null").c_str(), "r");
    char line[256] = {};
    if (p == nullptr)
        return "";
    const bool read = fgets(line, sizeof line, p) != nullptr;
    if (pclose(p) != 0 || !read)
        return "";
    std::string loop = line;
    loop.erase(loop.find_last_not_of('\n') + 1);
    further_loops.push_back(loop);
    return loop;
}

TEST_P(block_device, holds_data_as_a_file_does)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a loop device takes root";
    }
    const std::string image = dir / "disk.img";
    const std::string content = random_bytes(64 * 1024, 47);
    write_file(image, content);
    std::string loop;
    {
        FILE *p = popen(("losetup --find --show " + image + " 2> /dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {};
        if (fgets(line, sizeof line, p) != nullptr)
            loop = line;
        if (pclose(p) != 0 || loop.empty()) {
            GTEST_SKIP() << "no loop device to be had here (losetup)";
        }
        loop.erase(loop.find_last_not_of('\n') + 1);
    }
    std::string in = loop;
    std::string out = loop;
    run_options options;
    GetParam().arrange(loop, image, work, in, out, options);

    const run_result r = run({in, out}, options);
    std::system(("losetup -d " + loop).c_str());
    for (const std::string &further : further_loops)
        std::system(("losetup -d " + further).c_str());
    further_loops.clear();

    EXPECT_EQ(lines_of(r.out), echo(in, out) + GetParam().said + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    if (GetParam().said != WRITE_ERROR) {
        EXPECT_TRUE(same_bytes(read_file(image), content)) << "the disk was changed";
    }
}

const std::vector<std::string> ONE_DISK = {"Input and output are the same file"};

// Two loop devices over ranges of one image that share no byte are two
// disks: the run writes one half of the image from the other.
TEST_F(decrypt_test, loop_devices_over_apart_ranges_of_one_image_are_two_disks)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a loop device takes root";
    }
    const std::string image = dir / "disk.img";
    const std::string content = random_bytes(64 * 1024, 48);
    write_file(image, content);
    const std::string first = second_loop(image, "--sizelimit 32768");
    const std::string second = second_loop(image, "--offset 32768");
    if (first.empty() || second.empty()) {
        for (const std::string &loop : further_loops)
            std::system(("losetup -d " + loop).c_str());
        further_loops.clear();
        GTEST_SKIP() << "no loop devices to be had here (losetup)";
    }

    const run_result r = run({first, second});
    for (const std::string &loop : further_loops)
        std::system(("losetup -d " + loop).c_str());
    further_loops.clear();

    EXPECT_EQ(lines_of(r.out), echo(first, second) + END);
    EXPECT_EQ(r.exit_status, 0);
    const std::string half = content.substr(0, 32768);
    EXPECT_TRUE(same_bytes(read_file(image), half + reference_xor(half)));
}

const block_case block_cases[] = {
    {"one_name_twice", [](auto &, auto &, auto &, auto &, auto &, auto &) {}, ONE_DISK},
    {"two_nodes_of_one_disk",
     [](const std::string &loop, auto &, const std::string &work, auto &, std::string &out,
        auto &) {
         struct stat disk;
         ASSERT_EQ(stat(loop.c_str(), &disk), 0);
         out = work + "/disk";
         ASSERT_EQ(mknod(out.c_str(), S_IFBLK | 0600, disk.st_rdev), 0);
     },
     ONE_DISK},
    // The second shows the image's second half, which the first shows too.
    {"two_loop_devices_over_overlapping_ranges_of_one_image",
     [](auto &, const std::string &image, auto &, auto &, std::string &out, auto &) {
         out = second_loop(image, "--offset 32768");
         ASSERT_FALSE(out.empty()) << "no second loop device to be had";
     },
     ONE_DISK},
    {"loop_device_as_the_output_of_its_image",
     [](auto &, const std::string &image, auto &, std::string &in, auto &, auto &) { in = image; },
     ONE_DISK},
    {"loop_device_as_the_input_of_its_image",
     [](auto &, const std::string &image, auto &, auto &, std::string &out, auto &) {
         out = image;
     },
     ONE_DISK},
    // The character node is never opened: its open is answered EACCES, so
    // that nothing reaches the device those numbers name on this machine.
    {"character_node_of_the_disks_numbers_is_another_device",
     [](const std::string &loop, auto &, const std::string &work, auto &, std::string &out,
        run_options &options) {
         struct stat disk;
         ASSERT_EQ(stat(loop.c_str(), &disk), 0);
         out = "character";
         ASSERT_EQ(mknod((work + "/" + out).c_str(), S_IFCHR | 0600, disk.st_rdev), 0);
         options.supervised_calls = path_open_calls();
         options.on_call = [](stopped_call &call) {
             std::string path;
             if (opened_path(call, path) && path == "character")
                 call.fail(EACCES);
         };
     },
     {"Unable to open output file"}},
    {"output_sync_says_erofs",
     [](auto &, auto &, const std::string &work, std::string &in, auto &, run_options &options) {
         in = "in";
         write_file(work + "/in", random_bytes(3000, 53));
         options.supervised_calls = {__NR_fsync};
         options.on_call = [](stopped_call &call) {
             struct stat synced;
             if (stat(call.descriptor_path(0).c_str(), &synced) == 0 && S_ISBLK(synced.st_mode))
                 call.fail(EROFS);
         };
     },
     WRITE_ERROR},
};

INSTANTIATE_TEST_SUITE_P(cases, block_device, ::testing::ValuesIn(block_cases), row_name());

// The output is cut to length only once it is known to be another file; a
// cut that fails (an I/O error) leaves the old content behind the new, so
// it is a failure to open, and the output is as it was.
TEST_F(decrypt_test, output_that_cannot_be_cut_is_refused_as_it_was)
{
    write_file(in_work("in"), "plain!");
    const std::string old_output = random_bytes(5000, 45);
    write_file(in_work("out"), old_output);
    run_options options;
    bool cut = false;
    options.supervised_calls = {__NR_ftruncate};
    options.on_call = [&](stopped_call &call) {
        cut = true;
        call.fail(EIO);
    };

    const run_result r = run({"in", "out"}, options);

    EXPECT_TRUE(cut) << "the output was never cut";
    EXPECT_EQ(lines_of(r.out),
              echo("in", "out") + std::vector<std::string>{"Unable to open output file"} + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(same_bytes(read_file(in_work("out")), old_output));
}

// The same on a real disk: an ext4 mounted errors=remount-ro, as devices
// mount it, that hits an error while the run's data waits in memory. The
// kernel aborts the journal, and the output's sync says EROFS; after a
// remount the output is gone, so the run must not say "End of file".
TEST_F(decrypt_test, disk_turning_read_only_before_the_sync_is_a_write_error)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loop-mounting an ext4 image takes root";
    }
    std::string mkfs;
    for (const char *path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
        if (mkfs.empty() && access(path, X_OK) == 0)
            mkfs = path;
    if (mkfs.empty()) {
        GTEST_SKIP() << "no mkfs.ext4 (Debian's e2fsprogs) on this machine";
    }
    const std::string image = dir / "disk.img";
    const std::string disk = in_work("disk");
    std::filesystem::create_directory(disk);
    write_file(image, "");
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    ASSERT_EQ(std::system((mkfs + " -q -F " + image).c_str()), 0);
    const std::string plain = random_bytes(100000, 31);
    write_file(in_work("in"), plain);

    constexpr int NO_LOOP_MOUNT = 121;
    run_options options;
    options.in_child = [image, disk] {
        if (!enter_private_mounts())
            _exit(NO_LOOP_MOUNT);
        // mount(8) sets the loop device up to go with the mount, which goes
        // with the program's namespace.
        const std::string command =
            "mount -o loop,errors=remount-ro " + image + " " + disk + " > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            _exit(NO_LOOP_MOUNT);
    };
    bool aborted = false;
    options.supervised_calls = {__NR_fsync};
    options.on_call = [&](stopped_call &call) {
        if (aborted)
            return;
        // What the kernel's own error path does on an I/O error, raised
        // through the file system's sysfs entry, named by its block device.
        struct stat synced;
        const std::string fd_link = call.descriptor_path(0);
        ASSERT_EQ(stat(fd_link.c_str(), &synced), 0);
        const std::string block = "/sys/dev/block/" + std::to_string(major(synced.st_dev)) + ":" +
                                  std::to_string(minor(synced.st_dev));
        const std::string name = std::filesystem::read_symlink(block).filename().string();
        write_file("/sys/fs/ext4/" + name + "/trigger_fs_error", "decrypt's disk failing\n");
        aborted = true;
    };

    const run_result r = run({"in", "disk/out"}, options);

    if (r.exit_status == NO_LOOP_MOUNT) {
        GTEST_SKIP() << "an ext4 image cannot be loop-mounted here";
    }
    EXPECT_TRUE(aborted) << "the file system was never made to fail";
    EXPECT_EQ(lines_of(r.out), echo("in", "disk/out") + WRITE_ERROR + FAILED);
    EXPECT_EQ(r.exit_status, 1);
}

// ---- failures: a message, "Unable to decrypt", status 1, nothing lost ----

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

const std::vector<std::string> SAME = {"Input and output are the same file"};
const std::vector<std::string> KEY_AS_OUTPUT = {"Output is the key file"};

// clang-format off
const failure_case failure_cases[] = {
    {"missing_input", input_kind::missing, output_kind::fresh, {"Unable to open input file"}},
    {"output_in_missing_directory", input_kind::regular, output_kind::missing_directory,
     {"Unable to open output file"}},
    // Nothing could be read, so no output is created or truncated.
    {"directory_as_input", input_kind::directory, output_kind::fresh, {"Read error"}},
    {"directory_as_input_keeps_an_existing_output", input_kind::directory, output_kind::existing,
     {"Read error"}},
    {"full_device_as_output", input_kind::regular, output_kind::dev_full, {"Write error"}},
    {"same_file_by_name", input_kind::regular, output_kind::same_by_name, SAME},
    {"same_file_by_other_path", input_kind::regular, output_kind::same_by_other_path, SAME},
    {"same_file_by_hard_link", input_kind::regular, output_kind::hard_link, SAME},
    {"same_file_by_symbolic_link", input_kind::regular, output_kind::symbolic_link, SAME},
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
    {"to_the_input", guarded::input, SAME},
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
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string out = in_work("out");
        const std::string fresh = in_work("out.new");
        for (bool to_guarded = true; !stop; to_guarded = !to_guarded) {
            unlink(fresh.c_str());
            if (symlink((to_guarded ? guarded_path : harmless).c_str(), fresh.c_str()) == 0)
                rename(fresh.c_str(), out.c_str());
        }
    });
    const std::vector<std::string> unopened = {"Unable to open output file"};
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
            said == echo("in", "out") + unopened + FAILED) {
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
    const char *message;
};

class fed_back : public decrypt_test, public ::testing::WithParamInterface<fed_back_case> {};

constexpr const char INPUT_IS_STDOUT[] = "Input is the standard output";
constexpr const char SAME_FILE[] = "Input and output are the same file";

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

    const std::vector<std::string> expected =
        echo(c.input, c.output) + std::vector<std::string>{c.message} + FAILED;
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
    const std::string reason = sandbox_unavailable_reason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    constexpr int INODES_DIFFER = 124;
    std::filesystem::create_directory(in_work("a"));
    std::filesystem::create_directory(in_work("b"));
    run_options options;
    options.in_child = [] {
        if (!enter_private_mounts())
            child_fail("private mount namespace");
        for (const char *mount_point : {"a", "b"})
            if (mount("tmpfs", mount_point, "tmpfs", 0, "size=1m") != 0)
                child_fail("tmpfs");
        write_file("a/in", "plain text");
        write_file("b/out", "an existing output");
        struct stat in, out;
        if (stat("a/in", &in) != 0 || stat("b/out", &out) != 0 || in.st_ino != out.st_ino)
            _exit(INODES_DIFFER);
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
             char buffer[TAKEN];
             // Until the writer has gone, if it goes first, or 30 s.
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             while (received.size() < TAKEN && std::chrono::steady_clock::now() < deadline) {
                 pollfd ready{fd, POLLIN, 0};
                 if (poll(&ready, 1, 100) <= 0)
                     continue;
                 const ssize_t n = read(fd, buffer, TAKEN - received.size());
                 if (n > 0)
                     received.append(buffer, static_cast<size_t>(n));
                 else if (n == 0 && (ready.revents & POLLHUP) != 0)
                     break;
             }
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

    EXPECT_EQ(lines_of(r.out), echo("in", out) + std::vector<std::string>{"Write error"} + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.signal, 0);
    if (out == "out")
        received = read_file(in_work(out));
    EXPECT_TRUE(same_bytes(received, reference_xor(plain).substr(0, reached)));
}

INSTANTIATE_TEST_SUITE_P(cases, refused_write, ::testing::ValuesIn(refused_write_cases),
                         row_name());

// ---- the key in memory ----

// Copies of `needle` in every writable mapping of process pid. A
// sanitizer's shadow memory (terabytes, reserved but never written) is
// skipped: it holds no data of the program's. tests/board/key_at_exit.c
// counts the same on the board, in C for its BusyBox root, on purpose.
size_t copies_in_writable_memory(pid_t pid, const std::string &needle)
{
    constexpr unsigned long LARGEST_MAPPING = 1UL << 30;
    constexpr size_t CHUNK = 1 << 20;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0)
        throw std::runtime_error("cannot read the program's memory");
    size_t copies = 0;
    std::string chunk;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[1] != 'w' ||
            end - start > LARGEST_MAPPING)
            continue;
        // Chunks overlap by the needle's length less one, so that a copy
        // across their border is counted once.
        for (unsigned long at = start; at < end; at += CHUNK) {
            chunk.assign(std::min<unsigned long>(CHUNK + needle.size() - 1, end - at), '\0');
            const ssize_t n = pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(at));
            if (n <= 0)
                break; // [vvar] and the like
            chunk.resize(static_cast<size_t>(n));
            for (size_t found = chunk.find(needle); found != std::string::npos && found < CHUNK;
                 found = chunk.find(needle, found + 1))
                ++copies;
        }
    }
    close(mem);
    return copies;
}

struct memory_case {
    const char *name;
    std::string input;
    size_t piece = 0; // 0: a regular file; else a pipe handing over this many bytes a read
};

// The key as a key stream that starts at each of its 8 positions: what a
// read that ends part-way through the key leaves the next block to use.
std::vector<std::string> every_rotation(const std::string &key)
{
    std::vector<std::string> rotations;
    for (size_t i = 0; i < key.size(); ++i)
        rotations.push_back(key.substr(i) + key.substr(0, i));
    return rotations;
}

class key_in_memory : public decrypt_test, public ::testing::WithParamInterface<memory_case> {};

// Stopped at exit_group, the program holds no copy of the key anywhere it
// could have written: not the key record, not the key file's bytes, not a
// transformed block (which, for zeros, is the key itself).
TEST_P(key_in_memory, is_wiped_before_exit)
{
    if (!emulator_prefix().empty()) {
        GTEST_SKIP() << "the emulator's own memory holds the guest's";
    }
    const memory_case &c = GetParam();
    size_t copies = 0;
    run_options options;
    options.at_exit = [&](pid_t pid) {
        for (const std::string &rotation : every_rotation(KEY))
            copies += copies_in_writable_memory(pid, rotation);
    };
    std::string in = "in";
    int pipe_fds[2] = {-1, -1};
    if (c.piece == 0) {
        write_file(in_work(in), c.input);
    } else {
        in = "/dev/stdin";
        ASSERT_EQ(pipe(pipe_fds), 0);
        options.stdin_fd = pipe_fds[0];
        options.while_running = [&](pid_t) {
            feed_in_pieces(pipe_fds[1], pipe_fds[0], c.input, c.piece);
            close(pipe_fds[1]);
        };
    }

    const run_result r = run({in, "out"}, options);
    if (pipe_fds[0] >= 0)
        close(pipe_fds[0]);

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(copies, 0u) << "copies of the key, at any key position, in the program's writable "
                             "memory at exit";
}

INSTANTIATE_TEST_SUITE_P(
    cases, key_in_memory,
    ::testing::Values(memory_case{"text", "some plain text, not a key\n"},
                      memory_case{"zeros", std::string(4096 + 13, '\0')},
                      // every read but the first starts part-way through the key
                      memory_case{"zeros_from_a_pipe_in_pieces_of_67_bytes",
                                  std::string(4096 + 13, '\0'), 67}),
    row_name());

// ---- the output's permission bits ----

struct mode_case {
    const char *name;
    mode_t umask_value;
    std::optional<mode_t> existing; // an output already there, with these bits
    mode_t expected;
};

class output_mode : public decrypt_test, public ::testing::WithParamInterface<mode_case> {};

// clang-format off
const mode_case mode_cases[] = {
    {"created_umask_0", 0, std::nullopt, 0666},
    {"created_umask_002", 002, std::nullopt, 0664},
    {"created_umask_077", 077, std::nullopt, 0600},
    {"existing_keeps_its_bits", 0, 0600, 0600},
};
// clang-format on

TEST_P(output_mode, is_0666_less_the_umask)
{
    const mode_case &c = GetParam();
    write_file(in_work("in"), "plain");
    if (c.existing) {
        write_file(in_work("out"), "an older and longer output");
        ASSERT_EQ(chmod(in_work("out").c_str(), *c.existing), 0);
    }
    run_options options;
    options.in_child = [&] { umask(c.umask_value); };

    const run_result r = run({"in", "out"}, options);

    EXPECT_EQ(r.exit_status, 0);
    struct stat st;
    ASSERT_EQ(stat(in_work("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_TRUE(same_bytes(read_file(in_work("out")), reference_xor("plain")));
}

INSTANTIATE_TEST_SUITE_P(cases, output_mode, ::testing::ValuesIn(mode_cases), row_name());

// ---- injected I/O faults: retried, or reported with a correct prefix ----

enum class faulted { input, key };

struct fault_case {
    const char *name;
    const char *read_faults;
    const char *write_faults;
    const char *close_faults;
    std::vector<std::string> messages; // empty: success
    size_t output_size;                // of the 5000 bytes expected in full
    faulted reads_of = faulted::input; // whose reads FAULT_READ changes
    bool output_existed = false;       // an output was there before, and must stay as it was
};

class injected_fault : public decrypt_test, public ::testing::WithParamInterface<fault_case> {};

constexpr size_t FAULT_INPUT_SIZE = 5000;

// clang-format off
const fault_case fault_cases[] = {
    {"short_reads", "short=7", "", "", {}, FAULT_INPUT_SIZE},
    // whole steps of words, but each read starts at another key position
    {"reads_of_100_bytes", "short=100", "", "", {}, FAULT_INPUT_SIZE},
    {"interrupted_reads", "eintr", "", "", {}, FAULT_INPUT_SIZE},
    {"short_writes", "", "short=100", "", {}, FAULT_INPUT_SIZE},
    {"interrupted_writes", "", "eintr", "", {}, FAULT_INPUT_SIZE},
    {"all_of_these_at_once", "short=333,eintr", "short=17,eintr", "", {}, FAULT_INPUT_SIZE},
    {"read_fails_on_the_third_block", "fail_at=3:EIO", "", "", {"Read error"}, 2048},
    // nothing was read, so an existing output keeps its content
    {"first_read_fails_output_kept", "fail_at=1:EIO", "", "", {"Read error"}, 0, faulted::input,
     true},
    {"key_file_read_in_pieces", "short=3,eintr", "", "", {}, FAULT_INPUT_SIZE, faulted::key},
    // a write that moves nothing would be retried for ever
    {"write_moves_nothing", "", "zero_at=2", "", {"Write error"}, 1024},
    {"write_io_error_on_the_second_block", "", "fail_at=2:EIO", "", {"Write error"}, 1024},
    {"disk_full_at_the_first_write", "", "fail_at=1:ENOSPC", "", {"Write error"}, 0},
    // block 1 takes 11 writes (10 of 100 bytes, one of 24), block 2 fails on its fourth
    {"disk_full_inside_a_short_write", "", "short=100,fail_at=15:ENOSPC", "", {"Write error"}, 1324},
    // the whole input was read; only the close tells that the output is not safe
    {"close_of_the_output_fails", "", "", "fail=EIO", {"Write error"},
     FAULT_INPUT_SIZE},
};
// clang-format on

TEST_P(injected_fault, leaves_a_correct_prefix)
{
    if (!fault_library_fits()) {
        GTEST_SKIP() << "the fault library is this machine's, the binary under test another's";
    }
    const fault_case &c = GetParam();
    const std::string plain = random_bytes(FAULT_INPUT_SIZE, 11);
    write_file(in_work("in"), plain);
    constexpr const char EXISTING[] = "an output from an earlier run";
    if (c.output_existed)
        write_file(in_work("out"), EXISTING);
    const std::string report = dir / "fault-report";
    run_options options;
    options.env = {std::string("LD_PRELOAD=") + FAULT_LIBRARY,
                   "FAULT_INPUT=" + (c.reads_of == faulted::key ? key_path : std::string("in")),
                   "FAULT_OUTPUT=out", std::string("FAULT_READ=") + c.read_faults,
                   std::string("FAULT_WRITE=") + c.write_faults,
                   std::string("FAULT_CLOSE=") + c.close_faults, "FAULT_REPORT=" + report,
                   // a sanitizer runtime must otherwise be the first library
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    options.stdin_closed = true;

    const run_result r = run({"in", "out"}, options);

    ASSERT_TRUE(exists(report)) << "the fault library did not run";
    const std::string injected = read_file(report);
    EXPECT_NE(injected, "injected 0\n") << "no fault was injected";

    if (c.messages.empty()) {
        EXPECT_EQ(lines_of(r.out), echo("in", "out") + END);
        EXPECT_EQ(r.exit_status, 0);
    } else {
        EXPECT_EQ(lines_of(r.out), echo("in", "out") + c.messages + FAILED);
        EXPECT_EQ(r.exit_status, 1);
    }
    if (c.output_existed) {
        EXPECT_EQ(read_file(in_work("out")), EXISTING);
    } else {
        EXPECT_TRUE(
            same_bytes(read_file(in_work("out")), reference_xor(plain).substr(0, c.output_size)));
    }
}

// A fault the library does not know must fail the run, not pass for none.
TEST_F(decrypt_test, fault_library_refuses_a_misspelt_fault)
{
    if (!fault_library_fits()) {
        GTEST_SKIP() << "the fault library is this machine's, the binary under test another's";
    }
    write_file(in_work("in"), "plain");
    for (const char *setting : {"FAULT_READ=shrt=7", "FAULT_WRITE=fail_at=2:EBADNAME",
                                "FAULT_READ=short=0", "FAULT_CLOSE=fial=EIO"}) {
        run_options options;
        options.env = {std::string("LD_PRELOAD=") + FAULT_LIBRARY, "FAULT_INPUT=in",
                       "FAULT_OUTPUT=out", setting, "ASAN_OPTIONS=verify_asan_link_order=0"};
        // In the test's own work directory, with its own key file, as every
        // other run: a setting the library took would run decrypt here.
        options.env.push_back("DECRYPT_KEY_FILE=" + key_path);
        options.cwd = work;
        std::vector<std::string> argv = emulator_prefix();
        argv.insert(argv.end(), {BINARY, "in", "out"});
        const run_result r = run_program(argv, options);
        EXPECT_FALSE(exists(in_work("out"))) << setting;
        EXPECT_EQ(r.exit_status, 97) << setting;
        EXPECT_NE(r.err.find("fault_inject:"), std::string::npos) << setting << ": " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, injected_fault, ::testing::ValuesIn(fault_cases), row_name());

// ---- the key setting ----

struct key_case {
    const char *name;
    const char *content; // nullptr: no key file
    bool accepted;
    const char *message; // %s stands for the key file's path
    // The key file 600 bytes down: its line is longer than any echoed name,
    // and must still reach the log in one write.
    bool long_path = false;
};

class key_file : public decrypt_test, public ::testing::WithParamInterface<key_case> {};

// clang-format off
const key_case key_cases[] = {
    {"missing", nullptr, false, "Unable to read key file '%s'"},
    {"seven_bytes", "K3y!t3s", false, "Key file '%s' must hold exactly 8 key bytes"},
    {"nine_bytes", "K3y!t3sTx", false, "Key file '%s' must hold exactly 8 key bytes"},
    {"eight_bytes_and_two_newlines", "K3y!t3sT\n\n", false,
     "Key file '%s' must hold exactly 8 key bytes"},
    {"empty", "", false, "Key file '%s' must hold exactly 8 key bytes"},
    // `echo 1234567 > key`: eight bytes, the last a line end
    {"seven_bytes_and_a_newline", "K3y!t3s\n", false,
     "Key file '%s' must hold exactly 8 key bytes"},
    {"seven_bytes_and_a_carriage_return", "K3y!t3s\r", false,
     "Key file '%s' must hold exactly 8 key bytes"},
    {"newline_inside", "K3y\nt3sT", false, "Key file '%s' must hold exactly 8 key bytes"},
    {"eight_bytes_and_crlf", "K3y!t3sT\r\n", false,
     "Key file '%s' must hold exactly 8 key bytes"},
    {"eight_bytes_and_a_newline", "K3y!t3sT\n", true, nullptr},
    {"eight_bytes", "K3y!t3sT", true, nullptr},
    {"missing_at_a_long_path", nullptr, false, "Unable to read key file '%s'", true},
    {"seven_bytes_at_a_long_path", "K3y!t3s", false,
     "Key file '%s' must hold exactly 8 key bytes", true},
    {"eight_bytes_at_a_long_path", "K3y!t3sT", true, nullptr, true},
};
// clang-format on

TEST_P(key_file, is_checked_before_any_file_is_opened)
{
    const key_case &c = GetParam();
    std::filesystem::remove(key_path);
    if (c.long_path) {
        key_path = dir.path();
        for (int level = 0; level < 6; ++level)
            key_path += "/" + std::string(99, static_cast<char>('a' + level));
        std::filesystem::create_directories(key_path);
        key_path += "/key";
        key_variable = key_path;
        ASSERT_GT(key_path.size(), 600U);
    }
    if (c.content != nullptr) {
        write_file(key_path, c.content);
        key_content = c.content;
    }
    write_file(in_work("in"), "some plain text");

    const run_result r = run({"in", "out"});

    if (c.accepted) {
        EXPECT_EQ(lines_of(r.out), echo("in", "out") + END);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(same_bytes(read_file(in_work("out")), reference_xor("some plain text")));
        return;
    }
    std::string message = c.message;
    message.replace(message.find("%s"), 2, key_path);
    EXPECT_EQ(lines_of(r.out), echo("in", "out") + std::vector<std::string>{message} + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(exists(in_work("out")));
}

INSTANTIATE_TEST_SUITE_P(cases, key_file, ::testing::ValuesIn(key_cases), row_name());

// An empty setting is no setting: the file fixed at build time is used.
struct key_setting_case {
    const char *name;
    std::optional<std::string> variable; // DECRYPT_KEY_FILE; nullopt: unset
};

class key_setting : public decrypt_test, public ::testing::WithParamInterface<key_setting_case> {};

TEST_P(key_setting, falls_back_to_the_build_time_file)
{
    if (exists(DECRYPT_DEFAULT_KEY_FILE)) {
        GTEST_SKIP() << DECRYPT_DEFAULT_KEY_FILE << " exists on this machine";
    }
    key_variable = GetParam().variable;
    write_file(in_work("in"), "x");

    const run_result r = run({"in", "out"});

    EXPECT_EQ(lines_of(r.out), echo("in", "out") +
                                   std::vector<std::string>{
                                       "Unable to read key file '" DECRYPT_DEFAULT_KEY_FILE "'"} +
                                   FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(exists(in_work("out")));
}

INSTANTIATE_TEST_SUITE_P(cases, key_setting,
                         ::testing::Values(key_setting_case{"variable_empty", ""},
                                           key_setting_case{"variable_unset", std::nullopt}),
                         row_name());

// A key from a terminal, and the output to that terminal: a character
// device has no content to lose, so it is no key file to guard.
TEST_F(decrypt_test, terminal_as_key_file_and_output_is_allowed)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // The key's line, then the end of the file (^D), both held by the
    // terminal's line discipline until read.
    const std::string typed = KEY + "\n\x04";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    write_file(in_work("in"), "plain");
    key_variable = terminal;

    const run_result r = run({"in", terminal});
    close(master);

    EXPECT_EQ(lines_of(r.out), echo("in", terminal) + END);
    EXPECT_EQ(r.exit_status, 0);
}

TEST_F(decrypt_test, unreadable_key_file_is_refused)
{
    std::filesystem::remove(key_path);
    std::filesystem::create_directory(key_path); // opens, but every read fails
    write_file(in_work("in"), "x");
    const run_result r = run({"in", "out"});
    EXPECT_EQ(lines_of(r.out),
              echo("in", "out") +
                  std::vector<std::string>{"Unable to read key file '" + key_path + "'"} + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(exists(in_work("out")));
}

} // namespace

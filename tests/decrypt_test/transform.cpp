// decrypt's tables: the transform: output equals the reference XOR.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

struct content_case {
    const char *name;
    size_t input_size;
    std::string existing_output; // empty: no output file before the run
    const char *input = "in";
    const char *output = "out";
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
    // Names beginning with a dash are files, not options.
    {"names_beginning_with_dashes", 3, "", "-in", "--out"},
};
// clang-format on

TEST_P(transform, writes_the_key_stream_xor)
{
    const content_case &c = GetParam();
    const std::string plain = random_bytes(c.input_size, static_cast<unsigned>(c.input_size));
    write_file(in_work(c.input), plain);
    if (!c.existing_output.empty())
        write_file(in_work(c.output), c.existing_output);

    const run_result r = run({c.input, c.output});

    EXPECT_EQ(lines_of(r.out), echo(c.input, c.output) + END);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(same_bytes(read_file(in_work(c.output)), reference_xor(plain)));
    EXPECT_TRUE(same_bytes(read_file(in_work(c.input)), plain));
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
        SKIP_WITHOUT_A_SANDBOX();
        options.in_child = with_an_empty_dev;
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
    SKIP_WITHOUT_A_SANDBOX();
    if (!emulator_prefix().empty()) {
        GTEST_SKIP() << "qemu-user maps / into its C library's root, so its open cannot be told";
    }
    write_file(in_work("in"), random_bytes(100, 41));
    run_options options;
    options.stdout_closed = true;
    options.cwd = work;
    options.env = {"DECRYPT_KEY_FILE=" + key_path};
    options.in_child = with_an_empty_dev;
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

} // namespace

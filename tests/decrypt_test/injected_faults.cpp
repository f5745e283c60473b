// decrypt's tables: injected I/O faults: retried, or reported with a correct prefix.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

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
    {"write_moves_nothing", "", "zero_at=2", "", WRITE_ERROR, 1024},
    {"write_io_error_on_the_second_block", "", "fail_at=2:EIO", "", WRITE_ERROR, 1024},
    {"disk_full_at_the_first_write", "", "fail_at=1:ENOSPC", "", WRITE_ERROR, 0},
    // block 1 takes 11 writes (10 of 100 bytes, one of 24), block 2 fails on its fourth
    {"disk_full_inside_a_short_write", "", "short=100,fail_at=15:ENOSPC", "", WRITE_ERROR, 1324},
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

INSTANTIATE_TEST_SUITE_P(cases, injected_fault, ::testing::ValuesIn(fault_cases), row_name());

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

} // namespace

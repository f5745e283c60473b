// decrypt's tables: the output's permission bits.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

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

} // namespace

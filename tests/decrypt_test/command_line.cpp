// decrypt's tables: the command line: nothing is opened, nothing is touched.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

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

} // namespace

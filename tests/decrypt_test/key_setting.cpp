// decrypt's tables: the key setting.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

struct key_case {
    const char *name;
    const char *content; // nullptr: no key file
    bool accepted;
    const char *message; // %s stands for the key file's path
    // The key file 600 bytes down: its line is longer than any echoed name,
    // and must still reach the log in one write.
    bool long_path = false;
    // A directory at the key file's path: it opens, but every read fails.
    bool unreadable = false;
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
    {"unreadable", nullptr, false, "Unable to read key file '%s'", false, true},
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
    if (c.unreadable)
        std::filesystem::create_directory(key_path);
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

} // namespace

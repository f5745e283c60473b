// decrypt's tables: the key in memory.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

// Copies of `needle` in every writable mapping of process pid. A
// sanitizer's shadow memory (terabytes, reserved but never written) is
// skipped: it holds no data of the program's. tests/board/on-board/key_at_exit.c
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

} // namespace

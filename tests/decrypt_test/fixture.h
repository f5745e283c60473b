// decrypt's tables, one file a theme, over this fixture: the built decrypt
// binary, run in a scratch directory with a key file of the test's own, its
// output checked against a byte-at-a-time XOR written here.
#ifndef DECRYPT_TEST_FIXTURE_H
#define DECRYPT_TEST_FIXTURE_H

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

namespace decrypt_tests {

using testing_support::operator<<;

inline const std::string BINARY = binary_under_test("DECRYPT_BINARY", DECRYPT_BINARY);

// The ELF machine a binary is for (e_machine, at offset 18 in either
// class's header), or -1.
inline int elf_machine(const std::string &path)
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
inline bool fault_library_fits()
{
    static const bool fits = elf_machine(BINARY) == elf_machine("/proc/self/exe");
    return fits;
}
inline const std::string KEY = "K3y!t3sT";

inline std::string reference_xor(const std::string &data, const std::string &key = KEY)
{
    std::string out = data;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

// Says where two byte strings first differ instead of printing both.
inline ::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}

inline std::string random_bytes(size_t n, unsigned seed = 1)
{
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

inline std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        names.insert(entry.path().string());
    return names;
}

inline std::vector<std::string> echo(const std::string &in, const std::string &out)
{
    return {"input file is " + in, "output filename is " + out};
}

inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline const std::vector<std::string> USAGE = {"decrypt utility Usage:",
                                               "\t decrypt <input filename> <output filename>"};
inline const std::vector<std::string> TOO_LONG = {"File name too long - Max length is 256"};
inline const std::vector<std::string> FAILED = {"Unable to decrypt"};
inline const std::vector<std::string> END = {"End of file"};
inline const std::vector<std::string> WRITE_ERROR = {"Write error"};
inline const std::vector<std::string> OUTPUT_NOT_OPENED = {"Unable to open output file"};
inline const std::vector<std::string> SAME_FILE = {"Input and output are the same file"};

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

    // Supervises the run's opens and fsyncs: at the output's open (O_CREAT,
    // by the name "out"), after its directory was held, the link "out" in
    // the work directory is given to target; every fsync's path goes to
    // synced, and relinked says whether the open was seen.
    void relink_the_output_at_its_open(run_options &options, const std::string &target,
                                       bool &relinked, std::vector<std::string> &synced)
    {
        options.supervised_calls = path_open_calls();
        options.supervised_calls.push_back(__NR_fsync);
        options.on_call = [this, target, &relinked, &synced](stopped_call &call) {
            if (call.nr() == __NR_fsync) {
                synced.push_back(call.descriptor_path(0));
                return;
            }
            open_request request;
            if (!relinked && read_open_request(call, request) && request.path == "out" &&
                (request.flags & O_CREAT) != 0) {
                relinked = unlink(in_work("out").c_str()) == 0 &&
                           symlink(target.c_str(), in_work("out").c_str()) == 0;
            }
        };
    }

    temp_dir dir;
    std::string key_path;
    std::string key_content = KEY;
    std::optional<std::string> key_variable; // DECRYPT_KEY_FILE; nullopt: unset
    std::string work;
};

// In a child of the run, before decrypt starts: a private mount namespace
// with a fresh tmpfs at each of a and b (directories of the work
// directory), first files of each written by make_files, which fails the
// child with INODES_DIFFER unless the two it names have one inode number,
// as two fresh mounts number their first files on this kernel.
constexpr int INODES_DIFFER = 124;
inline void two_fresh_tmpfs(const std::function<void()> &make_files, const char *one,
                            const char *other)
{
    if (!enter_private_mounts())
        child_fail("private mount namespace");
    for (const char *mount_point : {"a", "b"})
        if (mount("tmpfs", mount_point, "tmpfs", 0, "size=1m") != 0)
            child_fail("tmpfs");
    make_files();
    struct stat first, second;
    if (stat(one, &first) != 0 || stat(other, &second) != 0 || first.st_ino != second.st_ino)
        _exit(INODES_DIFFER);
}

} // namespace decrypt_tests

#endif

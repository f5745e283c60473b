// decrypt's tables: durability: what was written is on the disk before "End of file".
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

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
    // The program's own opens are openat on every C library (and under
    // qemu-user); LeakSanitizer's open of /proc/PID/task at exit, which
    // asks for a directory too, must go on.
    if (c.fails == sync_fails::directory_open)
        options.supervised_calls.push_back(__NR_openat);
    options.on_call = [&](stopped_call &call) {
        if (call.nr() == __NR_openat) {
            // The directory's open is the only one asking for a directory.
            open_request request;
            if (read_open_request(call, request) && (request.flags & O_DIRECTORY) != 0)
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
    relink_the_output_at_its_open(options, "b/out", relinked, synced);

    const run_result r = run({"in", "out"}, options);

    EXPECT_TRUE(relinked) << "the output's open was never seen";
    EXPECT_EQ(lines_of(r.out), echo("in", "out") + OUTPUT_NOT_OPENED + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(synced, std::vector<std::string>{}) << "a sync for a name it cannot keep";
    EXPECT_FALSE(exists(in_work("a/out")));
    EXPECT_EQ(read_file(in_work("b/out")), "") << "nothing is written into the name";
}

// The same, where the file found at the name in the held directory has the
// inode number of the one opened, on another file system: two fresh tmpfs
// mounts number their first files alike, and only the device tells the
// name's file from the output.
TEST_F(decrypt_test, output_link_changed_to_an_equal_inode_number_elsewhere_is_refused)
{
    SKIP_WITHOUT_A_SANDBOX();
    write_file(in_work("in"), random_bytes(3000, 47));
    std::filesystem::create_directory(in_work("a"));
    std::filesystem::create_directory(in_work("b"));
    ASSERT_EQ(symlink("a/out", in_work("out").c_str()), 0);
    run_options options;
    options.in_child = [] {
        two_fresh_tmpfs(
            [] {
                write_file("a/out", "the held directory's file");
                write_file("b/out", "the file the name is given to");
            },
            "a/out", "b/out");
    };
    bool relinked = false;
    std::vector<std::string> synced;
    relink_the_output_at_its_open(options, "b/out", relinked, synced);

    const run_result r = run({"in", "out"}, options);

    if (r.exit_status == INODES_DIFFER) {
        GTEST_SKIP() << "tmpfs here numbers the first files of two mounts differently";
    }
    EXPECT_TRUE(relinked) << "the output's open was never seen";
    EXPECT_EQ(lines_of(r.out), echo("in", "out") + OUTPUT_NOT_OPENED + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(synced, std::vector<std::string>{}) << "a sync for a name it cannot keep";
}

// An output that has no name left (a deleted file reached through
// /proc/self/fd/N) has none to keep in a directory: it is written and
// synced, not refused for the name its link shows ("... (deleted)").
TEST_F(decrypt_test, output_with_no_name_left_is_written)
{
    const std::string plain = random_bytes(3000, 46);
    write_file(in_work("in"), plain);
    run_options options;
    options.stdin_fd = open(in_work("gone").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(options.stdin_fd, 0);
    ASSERT_EQ(unlink(in_work("gone").c_str()), 0);

    const run_result r = run({"in", "/proc/self/fd/0"}, options);

    EXPECT_EQ(lines_of(r.out), echo("in", "/proc/self/fd/0") + END);
    EXPECT_EQ(r.exit_status, 0);
    std::string written(plain.size() + 1, '\0');
    const ssize_t n = pread(options.stdin_fd, written.data(), written.size(), 0);
    written.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    close(options.stdin_fd);
    EXPECT_TRUE(same_bytes(written, reference_xor(plain)));
}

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
    EXPECT_EQ(lines_of(r.out), echo("in", "out") + OUTPUT_NOT_OPENED + FAILED);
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

} // namespace

// The built resetcheck binary, run at its fixed paths against the stand-in
// driver, one row per scenario.
#include "buttons_standin.h"
#include "files.h"
#include "run_program.h"
#include "sandbox.h"
#include "table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

using namespace testing_support;

namespace {

using testing_support::operator<<;

const std::string BINARY = binary_under_test("RESETCHECK_BINARY", RESETCHECK_BINARY);
const std::string MARKER_NAME = "resetbuttonpressed";

enum class node {
    missing,
    device_254_0,
    regular_file,
    dangling_link,
    // A real device of this machine (1:3, made for the test) behind an
    // absolute link: inside the test's /dev, and outside it. The program
    // must never reach it, however the link resolves.
    link_to_device_in_dev,
    link_to_device_outside_dev,
};
enum class marker {
    absent,
    empty,
    with_content,
    fifo, // with no reader: an open for writing alone would wait for ever
    // An absolute link to a file of that name in another directory of the
    // test: the marker is made there, and that directory is the one synced.
    link_elsewhere,
    // A relative link to a file in a directory below /usr/bin.
    link_below,
    // An absolute link to a relative link in another directory, which leads
    // to a third: the marker is made, and synced, where the last one leads.
    link_to_a_link,
    // An absolute link to a marker directly in "/" (the run's own root, a
    // directory of the test): "/" is the directory synced.
    link_to_the_root,
    // link_elsewhere, pointed at another directory once the marker is made:
    // the directory synced is still the one the marker went into.
    link_moved_meanwhile,
    // link_elsewhere, pointed at another directory at the marker's open,
    // after its directory was opened: the marker is still made, and synced,
    // in the directory held.
    link_moved_at_open,
    // A relative link into /usr/bin/data whose target, joined to /usr/bin/,
    // is longer than a path may be: the kernel follows it, the walk cannot
    // hold it, and no directory is held.
    link_too_long_to_join,
    // A relative link to a name of 255 bytes, the longest a name may be, in
    // /usr/bin/data: made and synced there.
    link_to_a_name_of_255_bytes,
    // None at first; a link to another name put at the marker's name at
    // its open, in the directory held: never followed.
    link_put_at_the_name_at_open,
    // A link into a directory that is not there (a data partition not
    // mounted yet): no marker was there before the run.
    link_into_a_missing_directory,
};
// What the run's fsyncs must name, in order.
enum class syncs {
    as_said,               // the marker and /usr/bin when it said "pressed" and no error
    nothing,               // the marker was there, and could not be opened
    marker_only,           // the marker's own sync failed, or its directory could not be opened
    both,                  // the marker and /usr/bin, whatever the run said
    marker_and_every_file, // the marker, then a sync() of everything
    link_target,           // the file the link led to, and the directory that holds it
};

// Where a link at the marker's path leads, in the test's directories.
std::string link_target_dir(marker m, const temp_dir &dir, const std::string &usr_bin)
{
    if (m == marker::link_to_a_link)
        return dir / "further";
    if (m == marker::link_to_the_root)
        return dir / "root";
    if (m == marker::link_put_at_the_name_at_open)
        return usr_bin;
    if (m == marker::link_into_a_missing_directory)
        return dir / "missing";
    const bool below = m == marker::link_below || m == marker::link_too_long_to_join ||
                       m == marker::link_to_a_name_of_255_bytes;
    return below ? usr_bin + "/data" : dir / "elsewhere";
}

// The name a link at the marker's path leads to in that directory.
std::string link_target_name(marker m)
{
    if (m == marker::link_put_at_the_name_at_open)
        return "decoy";
    return m == marker::link_to_a_name_of_255_bytes ? std::string(NAME_MAX, 'm') : MARKER_NAME;
}

constexpr const char OLD_MARKER_CONTENT[] = "left by an earlier run\n";

struct scenario {
    const char *name = "";
    // what is there before the run
    node node_before = node::device_254_0;
    marker marker_before = marker::absent;
    sandbox_layout layout{};
    driver_script driver{};
    std::vector<std::string> args{};
    // what the run must leave
    std::vector<std::string> out{}; // the lines it prints
    int exit_status = 0;
    marker marker_after = marker::absent;
    std::optional<mode_t> created_node_mode{}; // permission bits of a node the run made
    int queries = 1;
    syncs synced = syncs::as_said;
    std::vector<int> fds_at_exit = {0, 1, 2};
};

// The exit status of a run ended by a signal.
constexpr int KILLED = -1;

// A marker the run creates, less the layout's umask.
constexpr mode_t CREATED_MARKER_MODE = 0644;

const std::string STARTED = "Started";
const std::string OPENED = "Opened /dev/buttons with fd 3";
const std::string MISSING = "/dev/buttons file does not exist creating it";
const std::string PRESSED = "Reset Button is pressed";
const std::string NOT_PRESSED = "Reset Button is NOT pressed";
const std::string MARKER_ERROR = "Error creating file '/usr/bin/resetbuttonpressed'";
std::string report_line(int id, int state)
{
    return "The Button ID from drive is " + std::to_string(id) + " state is " +
           std::to_string(state);
}

const std::string errno_line(int error)
{
    return "Error opening file '/dev/buttons' errno = " + std::to_string(error);
}

// The reset button pressed, as most rows have it, and what a run that
// reads it says.
const driver_script PRESS = {.button_id = 2, .state = 2};
const std::vector<std::string> SAYS_PRESSED = {STARTED, OPENED, report_line(2, 2), PRESSED};
std::vector<std::string> operator+(std::vector<std::string> lines, const std::string &line)
{
    lines.push_back(line);
    return lines;
}

const scenario scenarios[] = {
    {.name = "pressed", .driver = PRESS, .out = SAYS_PRESSED, .marker_after = marker::empty},
    {.name = "not_pressed_state_0",
     .driver = {.button_id = 2, .state = 0},
     .out = {STARTED, OPENED, report_line(2, 0), NOT_PRESSED}},
    {.name = "not_pressed_state_1",
     .driver = {.button_id = 2, .state = 1},
     .out = {STARTED, OPENED, report_line(2, 1), NOT_PRESSED}},
    {.name = "not_pressed_state_3_keeps_earlier_marker",
     .marker_before = marker::with_content,
     .driver = {.button_id = 2, .state = 3},
     .out = {STARTED, OPENED, report_line(2, 3), NOT_PRESSED},
     .marker_after = marker::with_content},
    {.name = "not_pressed_negative_state",
     .driver = {.button_id = 2, .state = -1},
     .out = {STARTED, OPENED, report_line(2, -1), NOT_PRESSED}},
    {.name = "another_button_pressed_state",
     .driver = {.button_id = 1, .state = 2},
     .out = {STARTED, OPENED, report_line(1, 2)}},
    {.name = "button_above_the_reset_button_pressed_state",
     .driver = {.button_id = 3, .state = 2},
     .out = {STARTED, OPENED, report_line(3, 2)}},
    {.name = "extreme_values",
     .driver = {.button_id = INT32_MIN, .state = INT32_MAX},
     .out = {STARTED, OPENED, report_line(INT32_MIN, INT32_MAX)}},
    // A driver that writes only the button id, into a record whose memory
    // held 0xA5 bytes: the state shown is the zero it was cleared with.
    {.name = "driver_writes_half_the_record",
     .driver = {.button_id = 2, .state = 2, .report_bytes = 4, .poisoned_record = true},
     .out = {STARTED, OPENED, report_line(2, 0), NOT_PRESSED}},
    {.name = "marker_with_content_kept",
     .marker_before = marker::with_content,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::with_content},
    // A marker just made that may not survive a power cut is no marker;
    // the answer has been given, so the status stays 0.
    {.name = "new_marker_sync_fails",
     .driver = {.button_id = 2, .state = 2, .fsync_errno = EIO},
     .out = SAYS_PRESSED + MARKER_ERROR,
     .marker_after = marker::empty,
     .synced = syncs::marker_only},
    // One from an earlier run is the answer already.
    {.name = "earlier_marker_sync_fails",
     .marker_before = marker::with_content,
     .driver = {.button_id = 2, .state = 2, .fsync_errno = EIO},
     .out = SAYS_PRESSED,
     .marker_after = marker::with_content,
     .synced = syncs::marker_only},
    // Its directory's sync failing, or the directory not opening, leaves
    // the new name as it may be lost: the same.
    {.name = "new_marker_directory_sync_fails",
     .driver = {.button_id = 2, .state = 2, .directory_fsync_errno = EIO},
     .out = SAYS_PRESSED + MARKER_ERROR,
     .marker_after = marker::empty,
     .synced = syncs::both},
    // A file system that cannot sync a directory at all (CIFS, 9p) says
    // EINVAL: the marker was synced, and is made.
    {.name = "new_marker_directory_sync_says_einval",
     .driver = {.button_id = 2, .state = 2, .directory_fsync_errno = EINVAL},
     .out = SAYS_PRESSED,
     .marker_after = marker::empty,
     .synced = syncs::both},
    {.name = "new_marker_directory_is_gone",
     .driver = {.button_id = 2, .state = 2, .directory_open_errno = ENOENT},
     .out = SAYS_PRESSED + MARKER_ERROR,
     .marker_after = marker::empty,
     .synced = syncs::marker_only},
    // One its user may not read (root squashed on a network file system)
    // has its names put on the disk by a sync of everything.
    {.name = "new_marker_directory_cannot_be_read",
     .driver = {.button_id = 2, .state = 2, .directory_open_errno = EACCES},
     .out = SAYS_PRESSED,
     .marker_after = marker::empty,
     .synced = syncs::marker_and_every_file},
    {.name = "marker_dir_read_only",
     .layout = {.usr_bin_read_only = true},
     .driver = PRESS,
     .out = SAYS_PRESSED + MARKER_ERROR},
    {.name = "marker_present_on_read_only_dir",
     .marker_before = marker::with_content,
     .layout = {.usr_bin_read_only = true},
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::with_content,
     .synced = syncs::nothing},
    {.name = "fifo_at_marker_without_a_reader",
     .marker_before = marker::fifo,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::fifo,
     .synced = syncs::marker_only}, // a FIFO has nothing to sync
    {.name = "marker_a_link_to_another_directory",
     .marker_before = marker::link_elsewhere,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::link_elsewhere,
     .synced = syncs::link_target},
    {.name = "marker_a_relative_link_below_its_directory",
     .marker_before = marker::link_below,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::link_below,
     .synced = syncs::link_target},
    {.name = "marker_a_link_to_a_link",
     .marker_before = marker::link_to_a_link,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::link_to_a_link,
     .synced = syncs::link_target},
    {.name = "marker_a_link_given_to_another_directory_meanwhile",
     .marker_before = marker::link_moved_meanwhile,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::link_moved_meanwhile,
     .synced = syncs::link_target},
    {.name = "marker_a_link_given_to_another_directory_at_its_open",
     .marker_before = marker::link_moved_at_open,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::link_moved_at_open,
     .synced = syncs::link_target},
    {.name = "marker_a_link_to_a_marker_in_the_root",
     .marker_before = marker::link_to_the_root,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::link_to_the_root,
     .synced = syncs::link_target},
    {.name = "marker_a_link_too_long_to_join_to_its_directory",
     .marker_before = marker::link_too_long_to_join,
     .driver = PRESS,
     .out = SAYS_PRESSED + MARKER_ERROR,
     .marker_after = marker::link_too_long_to_join,
     .synced = syncs::marker_only},
    {.name = "marker_a_link_to_a_name_of_255_bytes",
     .marker_before = marker::link_to_a_name_of_255_bytes,
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::link_to_a_name_of_255_bytes,
     .synced = syncs::link_target},
    {.name = "marker_a_link_put_at_its_name_at_the_open",
     .marker_before = marker::link_put_at_the_name_at_open,
     .driver = PRESS,
     .out = SAYS_PRESSED + MARKER_ERROR,
     .marker_after = marker::link_put_at_the_name_at_open,
     .synced = syncs::nothing},
    {.name = "marker_a_link_into_a_missing_directory",
     .marker_before = marker::link_into_a_missing_directory,
     .driver = PRESS,
     .out = SAYS_PRESSED + MARKER_ERROR,
     .marker_after = marker::link_into_a_missing_directory,
     .synced = syncs::nothing},
    {.name = "arguments_ignored",
     .driver = PRESS,
     .args = {"-h", "x"},
     .out = SAYS_PRESSED,
     .marker_after = marker::empty},
    // A logger that died: the query, the marker and the status are what
    // they are with a reader.
    {.name = "reader_of_the_output_gone",
     .layout = {.reader_gone = true},
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::empty},
    // The device and the marker get descriptors above the standard three,
    // so no message goes into the driver or the marker; nothing is seen.
    {.name = "standard_output_closed",
     .layout = {.stdout_closed = true},
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::empty},
    // Early in a boot /dev has no null device yet.
    {.name = "standard_output_closed_and_no_dev_null",
     .layout = {.stdout_closed = true, .no_dev_null = true},
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::empty},
    // A start-up script's log at its size limit: the press is not lost.
    {.name = "standard_output_at_its_size_limit",
     .layout = {.stdout_at_size_limit = true},
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::empty},
    // A user in a root it may not read, with no /dev/null: nothing can
    // take descriptor 1, which the device would get; the run stops first.
    {.name = "standard_output_closed_and_nothing_to_stand_in",
     .layout = {.stdout_closed = true, .no_dev_null = true, .root_unreadable = true},
     .driver = PRESS,
     .out = {},
     .exit_status = 255,
     .queries = 0,
     .fds_at_exit = {0, 2}},
    {.name = "all_standard_descriptors_closed",
     .layout = {.stdin_closed = true, .stdout_closed = true, .stderr_closed = true},
     .driver = PRESS,
     .out = SAYS_PRESSED,
     .marker_after = marker::empty},
    {.name = "node_missing_created",
     .node_before = node::missing,
     .driver = {.button_id = 2, .state = 0},
     .out = {STARTED, MISSING, OPENED, report_line(2, 0), NOT_PRESSED},
     .created_node_mode = 0755},
    // The marker's mode too is seen without a umask here.
    {.name = "node_missing_created_umask_0",
     .node_before = node::missing,
     .layout = {.umask_value = 0},
     .driver = PRESS,
     .out = {STARTED, MISSING, OPENED, report_line(2, 2), PRESSED},
     .marker_after = marker::empty,
     .created_node_mode = 0777},
    {.name = "node_missing_not_creatable",
     .node_before = node::missing,
     .layout = {.dev_read_only = true},
     .driver = PRESS,
     .out = {STARTED, MISSING},
     .exit_status = 255,
     .queries = 0},
    {.name = "node_created_by_a_concurrent_run",
     .node_before = node::missing,
     .driver = {.button_id = 2, .state = 2, .race_mknod = true},
     .out = {STARTED, MISSING, OPENED, report_line(2, 2), PRESSED},
     .marker_after = marker::empty,
     .created_node_mode = 0755},
    {.name = "dangling_link_at_node",
     .node_before = node::dangling_link,
     .driver = PRESS,
     .out = {STARTED, MISSING},
     .exit_status = 255,
     .queries = 0},
    {.name = "no_driver_behind_node",
     .driver = {.registered = false},
     .out = {STARTED, errno_line(ENXIO)},
     .exit_status = 255,
     .queries = 0},
    {.name = "open_refused",
     .driver = {.open_errno = EACCES},
     .out = {STARTED, errno_line(EACCES)},
     .exit_status = 255,
     .queries = 0},
    {.name = "query_fails",
     .driver = {.query_errno = EIO},
     .out = {STARTED, OPENED, "Error in ioctl"},
     .exit_status = 255},
    // Killed while the query has not returned: the lines printed so far
    // are in the log, as a start-up script's timeout would find them.
    {.name = "killed_while_the_driver_holds_its_answer",
     .driver = {.button_id = 2, .state = 2, .hold_answer = true},
     .out = {STARTED, OPENED},
     .exit_status = KILLED},
    {.name = "regular_file_at_node",
     .node_before = node::regular_file,
     .driver = PRESS,
     .out = {STARTED, OPENED, "Error in ioctl"},
     .exit_status = 255,
     .queries = 0},
    {.name = "absolute_link_to_a_device_in_dev",
     .node_before = node::link_to_device_in_dev,
     .driver = PRESS,
     .out = {STARTED, errno_line(ENXIO)},
     .exit_status = 255,
     .queries = 0},
    {.name = "absolute_link_to_a_device_outside_dev",
     .node_before = node::link_to_device_outside_dev,
     .driver = PRESS,
     .out = {STARTED, errno_line(ENXIO)},
     .exit_status = 255,
     .queries = 0},
};

class resetcheck_run : public ::testing::TestWithParam<scenario> {
  protected:
    void SetUp() override
    {
        SKIP_WITHOUT_A_SANDBOX();
        const scenario &s = GetParam();
        if (s.layout.stdout_at_size_limit && !emulator_prefix().empty()) {
            GTEST_SKIP()
                << "the limit holds the emulator's own log (-D) too, which it cannot write";
        }
        const bool needs_device_nodes =
            s.node_before == node::device_254_0 || s.node_before == node::link_to_device_in_dev ||
            s.node_before == node::link_to_device_outside_dev || s.created_node_mode.has_value();
        if (needs_device_nodes && geteuid() != 0) {
            GTEST_SKIP() << "device nodes can be made only as root";
        }
    }
};

void prepare(const scenario &s, const temp_dir &dir, sandbox_layout &layout)
{
    layout.dev = dir / "dev";
    layout.usr_bin = dir / "usr_bin";
    ASSERT_EQ(mkdir(layout.dev.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(layout.usr_bin.c_str(), 0755), 0);
    const std::string node_path = layout.dev + "/buttons";
    switch (s.node_before) {
    case node::missing:
        break;
    case node::device_254_0:
        ASSERT_EQ(mknod(node_path.c_str(), S_IFCHR | 0600, makedev(254, 0)), 0);
        break;
    case node::regular_file:
        write_file(node_path, "");
        break;
    case node::dangling_link:
        ASSERT_EQ(symlink("nothing-here", node_path.c_str()), 0);
        break;
    case node::link_to_device_in_dev:
        // The link's target is the test's node as the program sees it, and
        // names nothing as the test process sees it.
        ASSERT_EQ(mknod((layout.dev + "/rbtest-null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(symlink("/dev/rbtest-null", node_path.c_str()), 0);
        break;
    case node::link_to_device_outside_dev:
        ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(symlink((dir / "null").c_str(), node_path.c_str()), 0);
        break;
    }
    if ((layout.stdin_closed || layout.stdout_closed || layout.stderr_closed) &&
        !layout.no_dev_null) {
        ASSERT_EQ(mknod((layout.dev + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    const std::string marker_path = layout.usr_bin + "/" + MARKER_NAME;
    switch (s.marker_before) {
    case marker::absent:
        break;
    case marker::empty:
        write_file(marker_path, "");
        break;
    case marker::with_content:
        write_file(marker_path, OLD_MARKER_CONTENT);
        break;
    case marker::fifo:
        ASSERT_EQ(mkfifo(marker_path.c_str(), 0644), 0);
        break;
    case marker::link_elsewhere:
    case marker::link_moved_meanwhile:
    case marker::link_moved_at_open:
        ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "further").c_str(), 0755), 0);
        ASSERT_EQ(symlink((dir / ("elsewhere/" + MARKER_NAME)).c_str(), marker_path.c_str()), 0);
        break;
    case marker::link_below:
        ASSERT_EQ(mkdir((layout.usr_bin + "/data").c_str(), 0755), 0);
        ASSERT_EQ(symlink(("data/" + MARKER_NAME).c_str(), marker_path.c_str()), 0);
        break;
    case marker::link_to_the_root:
        layout.root = dir / "root";
        ASSERT_EQ(mkdir(layout.root.c_str(), 0755), 0);
        ASSERT_EQ(symlink(("/" + MARKER_NAME).c_str(), marker_path.c_str()), 0);
        break;
    case marker::link_to_a_link:
        ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "further").c_str(), 0755), 0);
        ASSERT_EQ(symlink((dir / "elsewhere/first").c_str(), marker_path.c_str()), 0);
        ASSERT_EQ(symlink(("../further/" + MARKER_NAME).c_str(), (dir / "elsewhere/first").c_str()),
                  0);
        break;
    case marker::link_too_long_to_join: {
        ASSERT_EQ(mkdir((layout.usr_bin + "/data").c_str(), 0755), 0);
        std::string target;
        while (target.size() + 2 + 5 + MARKER_NAME.size() <= PATH_MAX - 1)
            target += "./";
        target += "data/" + MARKER_NAME;
        ASSERT_GE(std::string("/usr/bin/").size() + target.size(), size_t{PATH_MAX});
        ASSERT_EQ(symlink(target.c_str(), marker_path.c_str()), 0);
        break;
    }
    case marker::link_to_a_name_of_255_bytes:
        ASSERT_EQ(mkdir((layout.usr_bin + "/data").c_str(), 0755), 0);
        ASSERT_EQ(
            symlink(("data/" + link_target_name(s.marker_before)).c_str(), marker_path.c_str()), 0);
        break;
    case marker::link_put_at_the_name_at_open:
        break;
    case marker::link_into_a_missing_directory:
        ASSERT_EQ(symlink((dir / ("missing/" + MARKER_NAME)).c_str(), marker_path.c_str()), 0);
        break;
    }
}

// qemu-user answers an ioctl it does not know with ENOSYS and never passes
// it on, so an emulated run ends at the query whatever the driver would say.
scenario as_emulated(scenario s)
{
    if (s.queries == 0)
        return s;
    const auto opened = std::find(s.out.begin(), s.out.end(), OPENED);
    s.out.erase(opened + 1, s.out.end());
    s.out.push_back("Error in ioctl");
    s.exit_status = 255;
    s.marker_after = s.marker_before;
    s.queries = 0;
    s.synced = syncs::as_said;
    return s;
}

// The emulator may hold descriptors of its own (a trace log), so the device's
// descriptor number is not the native 3 there.
std::vector<std::string> with_native_fd(std::vector<std::string> lines)
{
    const std::string prefix = "Opened /dev/buttons with fd ";
    for (auto &line : lines)
        if (line.rfind(prefix, 0) == 0)
            line = OPENED;
    return lines;
}

TEST_P(resetcheck_run, behaves_as_the_row_says)
{
    const scenario s = emulator_prefix().empty() ? GetParam() : as_emulated(GetParam());
    temp_dir dir;
    sandbox_layout layout = s.layout;
    prepare(s, dir, layout);
    if (HasFatalFailure())
        return;

    std::vector<std::string> argv = emulator_prefix();
    argv.push_back(BINARY);
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    int reader_gone[2] = {-1, -1};
    if (layout.reader_gone) {
        ASSERT_EQ(pipe2(reader_gone, O_CLOEXEC), 0);
        close(reader_gone[0]);
        layout.stdout_fd = reader_gone[1];
    }
    const std::string log_path = dir / "log";
    const std::string earlier_log = "an earlier run's lines\n";
    int log = -1;
    if (layout.stdout_at_size_limit) {
        write_file(log_path, earlier_log);
        log = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(log, 0);
        layout.stdout_fd = log;
    }
    driver_script script = s.driver;
    if (s.marker_before == marker::link_moved_meanwhile ||
        s.marker_before == marker::link_moved_at_open)
        script.relink_marker_to = dir / ("further/" + MARKER_NAME);
    if (s.marker_before == marker::link_put_at_the_name_at_open)
        script.relink_marker_to = link_target_name(s.marker_before);
    script.relink_at_open = s.marker_before == marker::link_moved_at_open ||
                            s.marker_before == marker::link_put_at_the_name_at_open;
    const standin_result r = run_with_standin(argv, layout, script);
    if (layout.reader_gone)
        close(reader_gone[1]);
    if (log >= 0) {
        close(log);
        EXPECT_EQ(read_file(log_path), earlier_log) << "the log beyond its limit";
    }

    // What the program printed, each line in one write; with the reader
    // gone or standard output closed, nothing came.
    const bool emulated = !emulator_prefix().empty();
    const bool seen = !layout.reader_gone && !layout.stdout_closed && !layout.stdout_at_size_limit;
    const std::vector<std::string> captured = seen ? s.out : std::vector<std::string>{};
    EXPECT_EQ(emulated ? with_native_fd(lines_of(r.run.out)) : lines_of(r.run.out), captured);
    if (seen) {
        EXPECT_TRUE(one_write_per_line(r.run.out, r.run.stdout_writes));
    }
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.run.exit_status, s.exit_status);
    EXPECT_EQ(r.queries, s.queries);
    // The program only queries the driver; the device's descriptor is never
    // a standard one, which the program's messages or the C library's
    // would be written to.
    EXPECT_EQ(r.device_writes, 0) << "writes to the device";
    if (s.driver.poisoned_record && s.queries > 0) {
        EXPECT_TRUE(r.record_poisoned) << "the record's memory was not filled before the run";
    }
    if (r.injected_fd >= 0) {
        EXPECT_GT(r.injected_fd, 2) << "the device's descriptor";
    }
    // A marker made or found is synced before the run ends, the file first,
    // then the directory that holds its name.
    const std::string marker_path = layout.usr_bin + "/" + MARKER_NAME;
    const auto said = [&](const std::string &line) {
        return std::find(s.out.begin(), s.out.end(), line) != s.out.end();
    };
    std::vector<file_id> synced;
    switch (s.synced) {
    case syncs::as_said:
        if (said(PRESSED) && !said(MARKER_ERROR))
            synced = {id_of(marker_path), id_of(layout.usr_bin)};
        break;
    case syncs::nothing:
        break;
    case syncs::marker_only:
        synced = {id_of(marker_path)};
        break;
    case syncs::both:
        synced = {id_of(marker_path), id_of(layout.usr_bin)};
        break;
    case syncs::marker_and_every_file:
        synced = {id_of(marker_path), EVERY_FILE};
        break;
    case syncs::link_target: {
        const std::string target_dir = link_target_dir(s.marker_before, dir, layout.usr_bin);
        synced = {id_of(target_dir + "/" + link_target_name(s.marker_before)), id_of(target_dir)};
        break;
    }
    }
    EXPECT_EQ(r.fsync_files, synced) << "what the fsyncs named";
    if (!emulated && s.exit_status != KILLED) {
        EXPECT_EQ(r.run.fds_open_at_exit, s.fds_at_exit) << "descriptors open at exit";
    }

    switch (s.marker_after) {
    case marker::absent:
        EXPECT_FALSE(exists(marker_path));
        break;
    case marker::empty:
        ASSERT_TRUE(exists(marker_path));
        EXPECT_EQ(read_file(marker_path), "");
        if (s.marker_before == marker::absent) {
            struct stat st;
            ASSERT_EQ(stat(marker_path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, CREATED_MARKER_MODE & ~s.layout.umask_value);
        }
        break;
    case marker::with_content:
        ASSERT_TRUE(exists(marker_path));
        EXPECT_EQ(read_file(marker_path), OLD_MARKER_CONTENT);
        break;
    case marker::fifo: {
        struct stat st;
        ASSERT_EQ(lstat(marker_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
    }
    case marker::link_elsewhere:
    case marker::link_moved_meanwhile:
    case marker::link_moved_at_open:
    case marker::link_below:
    case marker::link_to_a_link:
    case marker::link_to_the_root:
    case marker::link_too_long_to_join:
    case marker::link_to_a_name_of_255_bytes:
    case marker::link_put_at_the_name_at_open:
    case marker::link_into_a_missing_directory: {
        struct stat st;
        ASSERT_EQ(lstat(marker_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it was";
        // Made where the link leads, once the run has its answer.
        const std::string target = link_target_dir(s.marker_before, dir, layout.usr_bin) + "/" +
                                   link_target_name(s.marker_before);
        // Not where a link put at the name at its open leads, nor in a
        // directory that is not there.
        const bool made = s.queries > 0 && s.marker_after != marker::link_put_at_the_name_at_open &&
                          s.marker_after != marker::link_into_a_missing_directory;
        if (made)
            EXPECT_EQ(read_file(target), "");
        else
            EXPECT_FALSE(exists(target));
        break;
    }
    }

    if (s.created_node_mode) {
        struct stat st;
        ASSERT_EQ(lstat((layout.dev + "/buttons").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), 254u);
        EXPECT_EQ(minor(st.st_rdev), 0u);
        EXPECT_EQ(st.st_mode & 07777, *s.created_node_mode);
    }
}

INSTANTIATE_TEST_SUITE_P(scenarios, resetcheck_run, ::testing::ValuesIn(scenarios), row_name());

#ifdef OTHER_ABI_PROBE
// The stand-in sees only the calls of this machine's own ABI; a call of
// another one is refused before it reaches the kernel.
TEST(standin, refuses_calls_of_other_abis)
{
    SKIP_WITHOUT_A_SANDBOX();
    if (!emulator_prefix().empty()) {
        GTEST_SKIP() << "the probe is this machine's binary";
    }
    temp_dir dir;
    sandbox_layout layout;
    prepare(scenario{.name = "probe", .node_before = node::missing}, dir, layout);

    const standin_result r = run_with_standin({OTHER_ABI_PROBE}, layout, driver_script{});

    const std::string refused = std::to_string(-ENOSYS);
    EXPECT_EQ(lines_of(r.run.out),
              (std::vector<std::string>{"i386 open: " + refused, "i386 ioctl: " + refused,
                                        "x32 getpid: " + refused}));
    EXPECT_EQ(r.run.exit_status, 0);
}
#endif

// Runs from start-up scripts before shared libraries may be reachable. A
// sanitizer build links it dynamically, since a sanitizer's runtime cannot
// link statically, and has no such check.
#if RESETCHECK_STATIC
TEST(resetcheck_binary, is_static)
{
    const char *readelf = getenv("TEST_READELF");
    const std::string command =
        std::string(readelf != nullptr ? readelf : "readelf") + " -l -d " + BINARY + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << text;
    EXPECT_EQ(text.find("INTERP"), std::string::npos) << text;
    EXPECT_EQ(text.find("NEEDED"), std::string::npos) << text;
}
#endif

} // namespace

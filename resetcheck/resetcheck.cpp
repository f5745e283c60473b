// resetcheck - tell whether the reset button is pressed right now
//
// usage: resetcheck
//
// Asks the buttons driver once and prints its answer. When the reset button
// is reported pressed, creates the empty marker file
// /usr/bin/resetbuttonpressed, which stays until whatever reads it removes
// it. Arguments are ignored.
//
// Exit status: 0 when the driver answered (also when the marker could not be
// created), 255 when the device node could not be created, opened or queried.
#include "button_device.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace resetcheck {
namespace {

constexpr const char MARKER_PATH[] = "/usr/bin/resetbuttonpressed";
constexpr mode_t MARKER_MODE = 0644;

constexpr const char NULL_DEVICE[] = "/dev/null";
constexpr const char STAND_IN[] = "/";
// The longest line, the driver's report with two ten-digit negative
// numbers, is 61 bytes: every line goes out whole.
constexpr size_t OUTPUT_BUFFER_SIZE = 256;

constexpr int32_t RESET_BUTTON_ID = 2;
constexpr int32_t BUTTON_STATE_PRESSED = 2;

// Links followed at most in the marker's path, as the kernel's own limit.
constexpr int MAX_LINKS = 40;

// What open_marker_directory gives for a directory its user may not read
// (root on a network file system that squashes it): a drop box, which
// cannot be opened to sync it though the marker is in it.
constexpr int DROP_BOX = -2;

// The length of path's directory with its last slash ("/usr/bin/" of
// "/usr/bin/resetbuttonpressed", "/" of "/x").
[[nodiscard]] size_t directory_length(const char *path)
{
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '/')
            length = i + 1;
    }
    return length;
}

// Opens the directory that holds the marker's name as the kernel resolves
// it: /usr/bin, or, when the marker's path is a link (a read-only /usr whose
// marker lives on a data partition), the directory of the file the links
// lead to, a relative target taken from the link's own directory. Walked
// by hand, as decrypt walks its output's: realpath() fails for a marker not
// made yet, and is large in a static binary (bench/README.md). Opened
// before the marker is made and held until its sync, so that the directory
// synced is the one the new name went into even if its path is given to
// another meanwhile.
// decrypt and the installer keep the same rule in their own copies
// (README.md, "Power cuts"). The descriptor, DROP_BOX, or -1 when it cannot
// be opened. name is given the last component of the path the links lead
// to: the name the marker is made under in that directory.
[[nodiscard]] int open_marker_directory(char (&name)[NAME_MAX + 1])
{
    char path[PATH_MAX];
    memcpy(path, MARKER_PATH, sizeof MARKER_PATH);
    for (int links = 0; links < MAX_LINKS; ++links) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path, target, sizeof target);
        if (n < 0)
            break; // not a link: path names the marker itself
        const size_t kept = target[0] == '/' ? 0 : directory_length(path);
        const size_t length = kept + static_cast<size_t>(n);
        if (length >= sizeof path)
            return -1;
        memcpy(path + kept, target, static_cast<size_t>(n));
        path[length] = '\0';
    }
    // Every path here is absolute: its directory is "/" at least, opened
    // without its last slash otherwise ("/usr/bin").
    const size_t length = directory_length(path);
    const char *const last = path + length;
    size_t i = 0;
    for (; i < NAME_MAX && last[i] != '\0'; ++i)
        name[i] = last[i];
    name[i] = '\0';
    if (last[i] != '\0')
        return -1; // no such name can be made: the open fails too
    path[length > 1 ? length - 1 : length] = '\0';
    const int directory = open(path, O_RDONLY | O_DIRECTORY);
    return directory < 0 && errno == EACCES ? DROP_BOX : directory;
}

// The marker is read later, often after a reboot, so it must reach the
// disk before the run is over: the file, then the directory that holds its
// name. 0 when both are synced. A directory's EINVAL is no failure, and a
// drop box has its name put on the disk by sync() (README.md, "Power
// cuts").
[[nodiscard]] int sync_marker(int fd, int directory)
{
    if (fsync(fd) != 0)
        return -1;
    if (directory == DROP_BOX) {
        sync();
        return 0;
    }
    return directory >= 0 && (fsync(directory) == 0 || errno == EINVAL) ? 0 : -1;
}

// 0 when the marker exists afterwards. An existing marker is opened, not
// truncated: only its existence means anything. One that was there before
// the run is the answer already, so a /usr/bin that is read-only, or a
// marker its user may not write, changes nothing; a marker this run made
// and could not make durable may be gone after a power cut, and is said to
// have failed.
int create_reset_marker()
{
    struct stat before;
    const bool existed = stat(MARKER_PATH, &before) == 0;
    char name[NAME_MAX + 1];
    const int directory = open_marker_directory(name);
    // Made under its name in the directory held, so that the directory
    // synced is the one the marker went into: a link on the way changed
    // since the walk changes nothing, and one put at the name itself is
    // refused (O_NOFOLLOW), not followed elsewhere. A directory that could
    // not be held is reached by the marker's path, and put right by sync()
    // or fails its sync. Read-write, never write-only: a FIFO at the path
    // opened for writing alone would wait for a reader for ever.
    const int flags = O_RDWR | O_CREAT;
    const int fd = directory >= 0 && fchdir(directory) == 0
                       ? open(name, flags | O_NOFOLLOW, MARKER_MODE)
                       : open(MARKER_PATH, flags, MARKER_MODE);
    int made = fd;
    if (fd >= 0) {
        made = sync_marker(fd, directory);
        close(fd);
    }
    close(directory); // EBADF, harmless, for one that was not opened
    if (made < 0 && !existed) {
        printf("Error creating file '%s'\n", MARKER_PATH);
        return -1;
    }
    return 0;
}

// Started with a standard descriptor closed (a daemon's child, a start-up
// script's `>&-`), the program would get that number for the device or the
// marker, and its messages, or the C library's own, would be written into
// the buttons driver. /dev/null takes the place of each closed one.
//
// Early in a boot, before /dev is filled, there is no /dev/null: the root
// directory, opened read-only, stands in. It takes the number, every write
// to it fails, and no file of the program's can take the number after it.
// When neither opens (a user in a root it may not read), -1: the run must
// stop before it opens anything.
//
// decrypt has a function of this name too, on purpose: the two programs
// share no code, and each says why the descriptors matter to it.
[[nodiscard]] int open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat standard;
        if (fstat(fd, &standard) == 0 || errno != EBADF)
            continue;
        // Every lower number is open, so this open takes fd itself.
        if (open(NULL_DEVICE, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0 &&
            open(STAND_IN, O_RDONLY | O_DIRECTORY) < 0)
            return -1;
    }
    return 0;
}

// Each line reaches the kernel in one write, on every C library: a line cut
// in pieces would interleave with another run's lines in a shared log.
char output_buffer[OUTPUT_BUFFER_SIZE];

} // namespace
} // namespace resetcheck

int main()
{
    using namespace resetcheck;

    if (open_standard_descriptors() != 0)
        return -1;
    // Standard output may be a pipe whose reader has gone (a logger that
    // died), or a log at its size limit. The query, the marker and the exit
    // status must not depend on who reads the messages or where they go, so
    // a failed write of one must not kill the run.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // Each line out as it is printed, whatever standard output is: a run
    // killed while the driver holds its answer (a start-up script's
    // timeout, a watchdog) must leave the lines that say how far it got.
    setvbuf(stdout, output_buffer, _IOLBF, sizeof output_buffer);

    puts("Started");
    if (ensure_button_node() == -1)
        return -1;

    // Cleared so that a driver that writes less than the whole record shows
    // zeros, not stack contents.
    button_report report{};
    if (read_button_report(report) == -1)
        return -1;

    printf("The Button ID from drive is %d state is %d\n", report.button_id, report.state);
    if (report.button_id == RESET_BUTTON_ID) {
        if (report.state == BUTTON_STATE_PRESSED) {
            puts("Reset Button is pressed");
            // The answer has been given; a marker that cannot be made is
            // reported but does not turn the run into a failure.
            (void)create_reset_marker();
        } else {
            puts("Reset Button is NOT pressed");
        }
    }
    return 0;
}

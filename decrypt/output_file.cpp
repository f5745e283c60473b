// The output's handling: the files it may not be (the one rule for "the
// same file", by name and by descriptor, side by side), its open, the
// directory its name is in, its durability.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

namespace decrypt {
namespace {

constexpr mode_t OUTPUT_MODE = 0666;

constexpr const char *UNABLE_TO_OPEN = "Unable to open output file";

// When two files are one: by their numbers, and for an opened output and
// input, by the bytes they show, loop devices followed to the file or disk
// at the end of their chain.

// Linux's loop driver: its block major, and its status request with the
// start of the status it fills (struct loop_info64, 232 bytes, unchanged
// since 2.6.0), of which only the backing file's device, inode and node
// numbers and the range of it the device shows are read. Written out here
// because not every tool chain brings the kernel's headers (musl's has none).
constexpr unsigned int LOOP_DEVICE_MAJOR = 7;
constexpr unsigned long LOOP_GET_STATUS64_REQUEST = 0x4C05;
struct loop_status {
    uint64_t backing_device;
    uint64_t backing_inode;
    uint64_t backing_rdevice;
    uint64_t offset;
    uint64_t size_limit; // 0: to the file's end
    unsigned char rest[232 - 5 * sizeof(uint64_t)];
};

// True when a and b describe one file, or two nodes of one disk.
[[gnu::noinline, nodiscard]] bool same_node(const struct stat &a, const struct stat &b)
{
    // Two nodes of one disk (/dev/loop0 and a copy of it) are one disk.
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode))
        return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True for a file whose content a run could lose or feed back to itself:
// opening a regular file as the output truncates it, and writing into the
// input's own pipe means reading back what was written, whose end never
// comes.
[[nodiscard]] bool holds_data(const struct stat &file)
{
    return S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode) || S_ISBLK(file.st_mode);
}

// Fills status for the loop device open at fd. The words read are cleared
// first: a memory checker cannot tell what this request writes (its number
// has no size in it), and would take them for unset.
[[nodiscard]] bool loop_device_status(int fd, loop_status &status)
{
    status.backing_device = 0;
    status.backing_inode = 0;
    status.backing_rdevice = 0;
    status.offset = 0;
    status.size_limit = 0;
    return ioctl(fd, LOOP_GET_STATUS64_REQUEST, &status) == 0;
}

// The loop device of the numbers device, opened read-only from its node
// /dev/loopN once the node is seen to be it; -1 when it is not there.
[[gnu::noinline, nodiscard]] int open_loop_node(dev_t device)
{
    char path[32];
    snprintf(path, sizeof path, "/dev/loop%u", minor(device));
    const int fd = open(path, O_RDONLY);
    struct stat node;
    if (fd >= 0 && fstat(fd, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == device)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The bytes an opened file or disk shows: those of the regular file device
// and inode name, or of the disk device when inode is 0, from start to end.
struct shown_bytes {
    dev_t device;
    ino_t inode;
    uint64_t start;
    uint64_t end;
};
constexpr uint64_t TO_THE_END = UINT64_MAX;

// a + b, or TO_THE_END where that does not fit.
[[nodiscard]] uint64_t add_to_end(uint64_t a, uint64_t b)
{
    return a > TO_THE_END - b ? TO_THE_END : a + b;
}

// Loop devices followed at most over one another; the loop driver makes
// no cycle, but nothing else bounds a chain.
constexpr int MAX_LOOP_CHAIN = 8;

// Fills shown for the opened regular file or block device (file describes
// it): a loop device's bytes are those of its backing file, followed down
// a chain of loop devices over loop devices to the file or disk at its end,
// each one's offset and size limit narrowing the range. False when a link
// of the chain cannot be read (its node not found, the chain too long):
// such a device cannot be told from any other.
[[gnu::noinline, nodiscard]] bool bytes_shown(int fd, const struct stat &file, shown_bytes &shown)
{
    shown = {file.st_dev, file.st_ino, 0, TO_THE_END};
    if (!S_ISBLK(file.st_mode))
        return true;
    shown.device = file.st_rdev;
    shown.inode = 0;
    for (int links = 0; major(shown.device) == LOOP_DEVICE_MAJOR; ++links) {
        const int loop = links == 0               ? fd
                         : links < MAX_LOOP_CHAIN ? open_loop_node(shown.device)
                                                  : -1;
        if (loop < 0)
            return false;
        loop_status status;
        const bool bound = loop_device_status(loop, status);
        if (loop != fd)
            close(loop);
        if (!bound)
            return true; // a loop device with no file behind it is only itself
        // The device's byte x is its backing file's byte offset + x.
        const uint64_t limit =
            status.size_limit == 0 ? TO_THE_END : add_to_end(status.offset, status.size_limit);
        shown.start = add_to_end(shown.start, status.offset);
        shown.end = add_to_end(shown.end, status.offset);
        if (shown.end > limit)
            shown.end = limit;
        // Behind a block device's node, the kernel gives that device's
        // numbers; behind a regular file, none (Linux 3.x and later) or the
        // file system's own (2.6).
        const auto behind = static_cast<dev_t>(status.backing_rdevice);
        if (behind == 0 || behind == static_cast<dev_t>(status.backing_device)) {
            shown.device = static_cast<dev_t>(status.backing_device);
            shown.inode = static_cast<ino_t>(status.backing_inode);
            return true;
        }
        shown.device = behind;
    }
    return true;
}

// The disk that holds the block device, as sysfs tells: a partition's
// parent has the disk's numbers (/sys/dev/block/MAJOR:MINOR/../dev, Linux
// 2.6.27 and later); a disk's parent has none, and is its own disk, as is
// any device of a kernel that does not tell.
[[gnu::noinline, nodiscard]] dev_t disk_of(dev_t device)
{
    char text[48];
    snprintf(text, sizeof text, "/sys/dev/block/%u:%u/../dev", major(device), minor(device));
    const int fd = open(text, O_RDONLY);
    if (fd < 0)
        return device;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    char *rest = nullptr;
    const auto disk_major = static_cast<unsigned int>(strtoul(text, &rest, 10));
    if (*rest != ':')
        return device;
    return makedev(disk_major, static_cast<unsigned int>(strtoul(rest + 1, nullptr, 10)));
}

// True when a and b show a byte in common: of one file, in ranges that
// overlap, or of one disk, where a partition and the disk that holds it
// count as one whatever their ranges.
[[nodiscard]] bool share_bytes(const shown_bytes &a, const shown_bytes &b)
{
    if (a.inode != b.inode)
        return false;
    if (a.inode == 0 && (disk_of(a.device) == b.device || disk_of(b.device) == a.device))
        return true;
    return a.device == b.device && a.start < b.end && b.start < a.end;
}

// True when data is a file whose content a run could lose or feed back to
// itself (a regular file, a FIFO or pipe, a block device) and file is it,
// or a node of its disk. A character device (a terminal, /dev/null) has no
// content to lose.
[[nodiscard]] bool same_data(const struct stat &data, const struct stat &file)
{
    return holds_data(data) && same_node(data, file);
}

// By descriptor: true when the opened output is the opened input, or shows
// bytes of it. A loop device and the file behind it are one disk, and so
// are two loop devices over one file's bytes in ranges that overlap,
// however many loop devices lie between. Files that cannot be told apart
// count as one. output_file describes the output.
[[nodiscard]] bool same_data_by_descriptor(int input, int output, const struct stat &output_file)
{
    struct stat input_file;
    if (fstat(input, &input_file) != 0)
        return true;
    if (same_data(input_file, output_file))
        return true;
    const bool input_has_bytes = S_ISREG(input_file.st_mode) || S_ISBLK(input_file.st_mode);
    const bool output_has_bytes = S_ISREG(output_file.st_mode) || S_ISBLK(output_file.st_mode);
    if (!input_has_bytes || !output_has_bytes)
        return false;
    shown_bytes input_bytes;
    shown_bytes output_bytes;
    if (!bytes_shown(input, input_file, input_bytes) ||
        !bytes_shown(output, output_file, output_bytes))
        return true;
    return share_bytes(input_bytes, output_bytes);
}

} // namespace

// By name (output_file.h): stat follows every link, /proc/self/fd/N
// included, to the file itself.
bool same_data_by_name(const char *path, const struct stat &data)
{
    struct stat named;
    return stat(path, &named) == 0 && same_data(data, named);
}

// The output itself.
namespace {

// 0 when fd's data is on the disk, or when fd has nothing to keep; -1 when
// the sync failed. The answer alone does not tell which: EROFS also comes
// from an ext4 that an I/O error has just turned read-only, whose journal
// was aborted and whose data is lost. So only a pipe, FIFO, socket or
// character device (the terminal, /dev/null) may answer EINVAL, EROFS or
// ENOTSUP for "nothing to keep"; a regular file or a block device that does
// has lost its data. A directory's EINVAL is the one exception (README.md,
// "Power cuts").
[[nodiscard]] int sync_file(int fd)
{
    if (fsync(fd) == 0)
        return 0;
    const int error = errno;
    struct stat file;
    if (fstat(fd, &file) != 0)
        return -1;
    if (S_ISDIR(file.st_mode))
        return error == EINVAL ? 0 : -1;
    const bool keeps_data = S_ISREG(file.st_mode) || S_ISBLK(file.st_mode);
    return !keeps_data && (error == EINVAL || error == EROFS || error == ENOTSUP) ? 0 : -1;
}

// Links followed at most at the end of the output's path, as the kernel's
// own limit.
constexpr int MAX_LINKS = 40;

// What open_output_directory gives for a directory its user may not read:
// a drop box, which cannot be opened to sync it though the output is in it.
constexpr int DROP_BOX = -2;

// The length of path's directory with its last slash ("a/" of "a/out", "/"
// of "/out"), 0 for a bare name.
[[nodiscard]] size_t directory_length(const char *path)
{
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '/')
            length = i + 1;
    }
    return length;
}

// Opens the directory that holds the output's name as the kernel resolves
// it: the path's own directory ("." for a bare name), or, when the path is a
// link, the directory of the file the links lead to, a relative target taken
// from the link's own directory. Walked by hand, as resetcheck walks its
// marker's: realpath() fails for an output not made yet. Opened before the
// output is made and held until the final sync, so that the directory
// synced is the one the new name went into even if its path is given to
// another meanwhile. resetcheck and the installer keep the same rule in
// their own copies (README.md, "Power cuts"). The descriptor, DROP_BOX, or
// -1 when it cannot be opened. name is given the last component of the path
// the links lead to: the name the output is made under in that directory.
[[gnu::noinline, nodiscard]] int open_output_directory(const char *output_path,
                                                       char (&name)[NAME_MAX + 1])
{
    char path[PATH_MAX];
    size_t copied = 0;
    for (; copied < sizeof path && (path[copied] = output_path[copied]) != '\0'; ++copied) {
    }
    if (copied == sizeof path)
        return -1; // the kernel takes no longer path: the open fails too
    for (int links = 0; links < MAX_LINKS; ++links) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path, target, sizeof target);
        if (n < 0)
            break; // not a link: path names the output itself
        const size_t kept = target[0] == '/' ? 0 : directory_length(path);
        const size_t length = kept + static_cast<size_t>(n);
        if (length >= sizeof path)
            return -1;
        memcpy(path + kept, target, static_cast<size_t>(n));
        path[length] = '\0';
    }
    size_t length = directory_length(path);
    const char *const last = path + length;
    size_t i = 0;
    for (; i < NAME_MAX && last[i] != '\0'; ++i)
        name[i] = last[i];
    name[i] = '\0';
    if (last[i] != '\0')
        return -1; // no such name can be made: the open fails too
    if (length == 0)
        path[length++] = '.';
    path[length] = '\0';
    const int directory = open(path, O_RDONLY | O_DIRECTORY);
    return directory < 0 && errno == EACCES ? DROP_BOX : directory;
}

// True when the directory held has the opened output under its name: a
// link on the way, changed between the directory's open and the output's,
// puts a new name into a directory that is not the one synced. Only a
// regular file's name can be new (O_CREAT makes no other kind); one that
// has no name left (/proc/self/fd/N of a deleted file) has none to keep,
// and a directory not held is put right by sync() or fails its sync.
// Looked up from the directory itself (fchdir: Linux 2.6.14 has no
// fstatat); nothing is opened by a relative name after it.
[[nodiscard]] bool holds_name(const output_file &output, const struct stat &file)
{
    if (!S_ISREG(file.st_mode) || file.st_nlink == 0 || output.directory < 0)
        return true;
    struct stat entry;
    return fchdir(output.directory) == 0 && lstat(output.name, &entry) == 0 &&
           entry.st_dev == file.st_dev && entry.st_ino == file.st_ino;
}

} // namespace

// Opened without truncating it, then compared as what was opened, since a
// name checked before the open can be given to another file meanwhile. An
// output that is the input keeps it whole, one that is the input's own pipe
// is not read back, and the key and the log are never written.
const char *open_output(int input, const char *path, const guarded_file (&guarded)[GUARDED_FILES],
                        output_file &output)
{
    output.directory = open_output_directory(path, output.name);
    output.fd = open(path, O_WRONLY | O_CREAT, OUTPUT_MODE);
    if (output.fd < 0)
        return UNABLE_TO_OPEN;
    struct stat file;
    if (fstat(output.fd, &file) != 0)
        return UNABLE_TO_OPEN;
    for (const guarded_file &kept : guarded) {
        if (same_data(kept.file, file))
            return kept.refusal;
    }
    if (same_data_by_descriptor(input, output.fd, file))
        return SAME_FILE;
    if (!holds_name(output, file))
        return UNABLE_TO_OPEN;
    // Only a regular file has a length to cut, as only one has O_TRUNC's.
    if (S_ISREG(file.st_mode) && ftruncate(output.fd, 0) != 0)
        return UNABLE_TO_OPEN;
    return nullptr;
}

// A device can lose power the moment a start-up script has its answer, and
// the kernel may hold written data for half a minute. A new or truncated
// file's name lives in its directory, which is synced every time: cheaper
// than knowing whether the name is new.
int make_durable(const output_file &output)
{
    if (sync_file(output.fd) != 0)
        return -1;
    // sync() puts every name of a drop box on the disk instead: dearer, and
    // only this case pays.
    if (output.directory == DROP_BOX) {
        sync();
        return 0;
    }
    return output.directory >= 0 ? sync_file(output.directory) : -1;
}

} // namespace decrypt

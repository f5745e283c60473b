// Streams one file into another through the repeating-key XOR (the block
// transform is xor_block.cpp's), with the output's handling: what it may
// not be, its open, its directory, its durability. The cipher text has no
// header and the plain file's exact length, so applying the transform
// twice with the same key gives the input back.
#include "xor_transform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace decrypt {
namespace {

constexpr mode_t OUTPUT_MODE = 0666;

// Linux's loop driver: its block major, and its status request with the
// start of the status it fills (struct loop_info64, 232 bytes, unchanged
// since 2.6.0), of which only the backing file's device, inode and node
// numbers and the range of it the device shows are read. Written out here because not
// every tool chain brings the kernel's headers (musl's has none).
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

// Retries reads interrupted by a signal; any other negative count is an
// error the caller reports. Not shared with the key file's read loop in
// decrypt.cpp, on purpose (see read_up_to there).
ssize_t read_block(int fd, void *block, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd, block, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// A short write is not an error: keep going until the whole block is out.
[[nodiscard]] int write_all(int fd, const void *data, size_t n)
{
    const auto *block = static_cast<const unsigned char *>(data);
    while (n > 0) {
        const ssize_t written = write(fd, block, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Nothing moved for a non-empty block: trying again would spin
        // for ever on a driver or file system that never takes the data.
        if (written == 0)
            return -1;
        block += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

// True when a and b describe one file, or two nodes of one disk.
[[gnu::noinline, nodiscard]] bool same_file(const struct stat &a, const struct stat &b)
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
[[nodiscard]] bool is_data_file(const struct stat &file)
{
    return S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode) || S_ISBLK(file.st_mode);
}

// True when data is such a file and file is it, or a node of its disk. A
// character device (a terminal, /dev/null) has no content to lose.
[[nodiscard]] bool same_data_file(const struct stat &data, const struct stat &file)
{
    return is_data_file(data) && same_file(data, file);
}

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
// output is made and held
// until the final sync, so that the directory synced is the one the new name
// went into even if its path is given to another meanwhile. resetcheck and
// the installer keep the same rule in their own copies (README.md, "Power
// cuts"). The descriptor, DROP_BOX, or -1 when it cannot be opened. name
// is given the last component of the path the links lead to: the name the
// output is made under in that directory.
[[gnu::noinline, nodiscard]] int open_output_directory(const char *output_path,
                                                       char (&name)[NAME_MAX + 1])
{
    // The command line has checked the name's length.
    char path[PATH_MAX];
    for (size_t i = 0; (path[i] = output_path[i]) != '\0'; ++i) {
    }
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

// The output as it is written: its descriptor, the directory that holds
// its name and the name there, the descriptors closed when it goes out of
// scope.
struct output_file {
    int fd = -1;
    int directory = -1;
    char name[NAME_MAX + 1];
    ~output_file()
    {
        if (fd >= 0)
            close(fd);
        if (directory >= 0)
            close(directory);
    }
    // A full disk or a failing network file system may only report at the
    // close, and success is not said before it has.
    [[nodiscard]] int close_fd()
    {
        const int closed = close(fd);
        fd = -1;
        return closed;
    }
};

// Puts what was written on the disk, and the output's name with it, before
// success is reported: a device can lose power the moment a start-up script
// has its answer, and the kernel may hold written data for half a minute.
// A new or truncated file's name lives in its directory, which is synced
// every time: cheaper than knowing whether the name is new.
[[nodiscard]] int make_durable(const output_file &output)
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

// The stack the transform's callees used below the caller's frame, where
// they left words of the key stream: xor_block's locals, the C step's
// spilled arguments, the ARM step's saved registers.
// Their frames are dead, not gone, and which words the compiler keeps there
// is its own choice (the Thumb build keeps the rotated key at sp+8, a Debug
// build every local). Called once the last block is done, from the frame
// that called them, so its own array lies over theirs; it must never be
// inlined, or the array would sit in the caller's frame instead.
constexpr size_t CALLEE_STACK_SIZE = 512;

[[gnu::noinline]] void wipe_callee_stack()
{
    unsigned char area[CALLEE_STACK_SIZE];
    wipe(area, sizeof area);
}

// Writes the first block, already read into block (n bytes), and the rest
// of the input into the output: the line that says why it failed, or
// nullptr once the whole input is written.
[[nodiscard]] const char *stream(int input, int output, transform_block &block, ssize_t n,
                                 const key &password)
{
    size_t key_index = 0;
    for (; n > 0; n = read_block(input, block.words, sizeof block.words)) {
        const size_t count = static_cast<size_t>(n);
        xor_block(block, count, password, key_index);
        if (write_all(output, block.words, count) != 0)
            break;
    }
    wipe_callee_stack();
    return n < 0 ? "Read error" : n > 0 ? "Write error" : nullptr;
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

// True when the opened output is the opened input, or shows bytes of it: the
// descriptors are compared, since a name checked before the open can be
// given to the input meanwhile. A loop device and the file behind it are
// one disk, and so are two loop devices over one file's bytes in ranges
// that overlap, however many loop devices lie between. Files that cannot be
// told apart count as one. output_file describes the output.
[[nodiscard]] bool one_file(int input, int output, const struct stat &output_file)
{
    struct stat input_file;
    if (fstat(input, &input_file) != 0)
        return true;
    if (same_data_file(input_file, output_file))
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

// Opens the output for the input, with the directory that holds its name:
// without truncating it, then compared as what was opened with the input
// and the guarded files, since a name checked before the open can be given
// to another file meanwhile, and only then truncated. An output that is the
// input keeps it whole, one that is the input's own pipe is not read back,
// and the key and the log are never written. The line that says why it
// cannot be written, or nullptr.
[[nodiscard]] const char *open_output(int input, const char *path,
                                      const guarded_file (&guarded)[GUARDED_FILES],
                                      output_file &output)
{
    output.directory = open_output_directory(path, output.name);
    output.fd = open(path, O_WRONLY | O_CREAT, OUTPUT_MODE);
    if (output.fd < 0)
        return "Unable to open output file";
    struct stat file;
    if (fstat(output.fd, &file) != 0)
        return "Unable to open output file";
    for (const guarded_file &kept : guarded) {
        if (same_data_file(kept.file, file))
            return kept.refusal;
    }
    if (one_file(input, output.fd, file))
        return "Input and output are the same file";
    if (!holds_name(output, file))
        return "Unable to open output file";
    // Only a regular file has a length to cut, as only one has O_TRUNC's.
    if (S_ISREG(file.st_mode) && ftruncate(output.fd, 0) != 0)
        return "Unable to open output file";
    return nullptr;
}

// Everything between the input's open and its close: the line that says
// why the run failed, or nullptr once the output is whole, durable and
// closed. Kept out of its caller: inlined, each of its returns would
// repeat the block's wipe and the input's close there.
[[gnu::noinline, nodiscard]] const char *
transform_into(int input, const char *output_path, const key &password,
               const guarded_file (&guarded)[GUARDED_FILES])
{
    // Page-aligned, so that each copy to and from the kernel stays within one
    // page; measurably cheaper than a block that straddles two.
    alignas(4096) transform_block block;
    // The first block is read before the output is opened: an input that
    // cannot be read at all (a directory, an I/O error) must not cost an
    // existing output its content.
    const ssize_t n = read_block(input, block.words, sizeof block.words);
    if (n < 0)
        return "Read error";
    output_file output;
    if (const char *failure = open_output(input, output_path, guarded, output))
        return failure;
    if (const char *failure = stream(input, output.fd, block, n, password))
        return failure;
    if (make_durable(output) != 0 || output.close_fd() != 0)
        return "Write error";
    return nullptr;
}

} // namespace

bool names_data_file(const char *path, const struct stat &data)
{
    struct stat named;
    return stat(path, &named) == 0 && same_data_file(data, named);
}

const char *xor_transform_file(const char *input_path, const char *output_path, const key &password,
                               const guarded_file (&guarded)[GUARDED_FILES])
{
    // Told by name first: opening a FIFO waits for a writer, and one named
    // twice by a run that would be its only writer waits for ever.
    struct stat named_input;
    if (stat(input_path, &named_input) == 0 && names_data_file(output_path, named_input))
        return "Input and output are the same file";
    const int input = open(input_path, O_RDONLY);
    if (input < 0)
        return "Unable to open input file";
    const char *const failure = transform_into(input, output_path, password, guarded);
    close(input);
    return failure;
}

} // namespace decrypt

/*
 * Reads and writes whole files, keeps a scratch directory for the length of a scope, and works the
 * two ends of a FIFO without hanging a test. The file and directory helpers throw when a step
 * fails, while the directory's destructor ignores errors. The FIFO helpers wait against a steady
 * clock and hand back what they have, or -1, once it runs out.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// lstat does not follow a link, so a link whose target is missing still counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rbtest.XXXXXX";
    // mkdtemp overwrites the X's in place, so the name is kept only after the call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // Read-only test directories must become writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Each directory is opened up before the iterator descends into it. Both is_directory and
        // permissions follow links, so without the link test a link's target, perhaps outside the
        // tree, would have its mode changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

int open_fifo_for_writing(const std::string &path, int seconds)
{
    // Without a reader, a non-blocking open for writing fails with ENXIO
    // instead of waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Only the open had to be non-blocking; later writes must wait when the pipe is full.
            const int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                return fd;
            close(fd);
            return -1;
        }
        // Only a missing reader is worth waiting for; another error, such as a missing path, ends
        // the wait at once.
        if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string drain_reader(int fd, size_t most)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (data.size() < most && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[4096];
        // The request is capped so that data never exceeds most: with most at 5000 and 4096 bytes
        // in, the next read asks for 904.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, most - data.size()));
        if (n > 0)
            data.append(buffer, static_cast<size_t>(n));
        else if (n == 0 && (ready.revents & POLLHUP) != 0)
            break;
    }
    return data;
}

} // namespace testing_support

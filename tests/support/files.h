// Files for the tests: whole files read and written, and scratch
// directories that clean up after themselves.
#pragma once

#include <string>

namespace testing_support {

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool exists(const std::string &path);

// A FIFO's write end, opened once the program under test has opened its
// read end; -1 after `seconds` without one, so that a program that exits
// before it opens the FIFO fails its row instead of hanging it.
int open_fifo_for_writing(const std::string &path, int seconds = 30);

// What a FIFO's or pipe's read end gives until its writer has come and
// gone, or `most` bytes are in, for at most 30 s.
std::string drain_reader(int fd, size_t most = std::string::npos);

// A fresh directory under TMPDIR, removed with everything in it at the end of
// the scope.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace testing_support

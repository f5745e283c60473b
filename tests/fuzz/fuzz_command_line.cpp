// decrypt's whole program, built with its main renamed, fed arbitrary
// argument counts, lengths and bytes. Whatever the arguments, it must end in
// one of the three ways its command line allows: the usage lines, the name
// too long line, or on to the transform. The key file is made to be missing
// so that a run that gets that far stops before it opens any file.
//
// Input: NUL-separated arguments after the program name.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int decrypt_main(int argc, char **argv);

namespace {

constexpr const char MISSING_KEY[] = "/nonexistent/fuzz.key";
int captured = -1;

std::string run(std::vector<std::string> &args, int &status)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (ftruncate(captured, 0) != 0 || lseek(captured, 0, SEEK_SET) != 0)
        abort();
    status = decrypt_main(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    std::string out(static_cast<size_t>(lseek(captured, 0, SEEK_CUR)), '\0');
    if (pread(captured, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
        abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("DECRYPT_KEY_FILE", MISSING_KEY, 1);
    captured = memfd_create("decrypt-stdout", 0);
    if (captured < 0 || dup2(captured, STDOUT_FILENO) < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    std::vector<std::string> args = {"decrypt"};
    if (size > 0) {
        args.emplace_back();
        for (size_t i = 0; i < size; ++i) {
            if (input[i] == '\0')
                args.emplace_back();
            else
                args.back().push_back(static_cast<char>(input[i]));
        }
    }

    int status = 0;
    const std::string out = run(args, status);

    std::string expected;
    if (args.size() != 3)
        expected = "decrypt utility Usage:\n\t decrypt <input filename> <output filename>\n";
    else if (args[1].size() > 256 || args[2].size() > 256)
        expected = "File name too long - Max length is 256\n";
    else
        expected = "input file is " + args[1] + "\noutput filename is " + args[2] +
                   "\nUnable to read key file '" + MISSING_KEY + "'\nUnable to decrypt\n";
    if (out != expected || status != 1)
        abort();
    return 0;
}

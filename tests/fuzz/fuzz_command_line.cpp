// decrypt's whole program, built with its main renamed, fed arbitrary
// argument counts, lengths and bytes. Whatever the arguments, it must fail
// (the key file is made to be missing, so that no run opens any file) in
// whole lines: the names echoed whole, exactly as given, and nothing else
// but its own fixed messages. A name cut, run over or echoed wrong shows as
// a line it never prints.
//
// Input: NUL-separated arguments after the program name.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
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

    std::string rest = out;
    const auto take = [&rest](const std::string &line) {
        if (rest.compare(0, line.size() + 1, line + "\n") == 0)
            rest.erase(0, line.size() + 1);
    };
    if (args.size() == 3) {
        take("input file is " + args[1]);
        take("output filename is " + args[2]);
    }
    static const std::set<std::string> messages = {
        "decrypt utility Usage:",
        "\t decrypt <input filename> <output filename>",
        "File name too long - Max length is 256",
        std::string("Unable to read key file '") + MISSING_KEY + "'",
        "Unable to decrypt",
    };
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end == std::string::npos || messages.count(rest.substr(0, end)) == 0)
            abort();
        rest.erase(0, end + 1);
    }
    if (status != 1 || out.empty())
        abort();
    return 0;
}

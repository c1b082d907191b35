// hello: writes the greeting line "hello world\n" to standard output.
//
// The line is produced by std::format from a compile-time format string and
// inserted into std::cout. A failed write is reported the way Unix tools do:
// a diagnostic line on standard error, written whole in one call, and exit
// status 1.

// This file's uses of std::format instantiate the formatting core here, with
// the build's sanitizer and hardening flags, rather than taking it from the
// prebuilt library (cmake/include/format reads this; defined before any
// header that could open <format>).
#define HELLO_FORMAT_CORE_HERE 1

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <format>
#include <iostream>
#include <string>
#include <system_error>

int main()
{
    errno = 0;
    std::cout << std::format("hello world\n");
    // std::cout writes through C's stdout, with which it is synchronised, so
    // this flush is the write. errno is read straight after it: any later
    // call on the stream runs sanitizer checks that may set errno themselves
    // (when descriptors are scarce, to EMFILE).
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (!flushed || std::ferror(stdout) != 0 || !std::cout) {
        std::string line = "hello: write error";
        if (error != 0) {
            line += ": " + std::generic_category().message(error);
        }
        line += '\n';
        // One write, so that the line stays whole when many processes share
        // standard error.
        while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
        }
        return 1;
    }
    return 0;
}

// hello: writes the greeting line "hello world\n" to standard output.
//
// The line is produced by std::format from a compile-time format string and
// inserted into std::cout. A failed write is reported the way Unix tools do:
// a diagnostic on standard error and exit status 1.

#include <cerrno>
#include <format>
#include <iostream>
#include <system_error>

int main()
{
    errno = 0;
    std::cout << std::format("hello world\n");
    std::cout.flush();
    if (!std::cout) {
        // Saved first: writing the diagnostic may itself fail and set errno.
        const int error = errno;
        std::cerr << "hello: write error";
        if (error != 0) {
            std::cerr << ": " << std::generic_category().message(error);
        }
        std::cerr << '\n';
        return 1;
    }
    return 0;
}

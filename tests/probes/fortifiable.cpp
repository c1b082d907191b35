// Calls that _FORTIFY_SOURCE would turn into checked __*_chk variants: a copy
// into a buffer of known size and a formatted print. Built with the build's
// flags, they must stay plain calls that AddressSanitizer intercepts.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    char copy[16] = {};
    std::strncpy(copy, argv[0], static_cast<std::size_t>(argc) + 8);
    std::printf("%s\n", copy);
    return 0;
}

// The process floor: a static program that makes one write of the greeting.
#include <unistd.h>

int main()
{
    return ::write(STDOUT_FILENO, "hello world\n", 12) == 12 ? 0 : 1;
}

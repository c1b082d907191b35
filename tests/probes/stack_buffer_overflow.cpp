// Writes one element past a stack array: AddressSanitizer must stop the process.
#include <cstdio>

int main()
{
    int values[4] = {};
    volatile int index = 4;
    values[index] = 1;
    std::printf("wrote %d\n", values[0]);
    std::puts("continued");
    return 0;
}

// Reads one element past a heap array: AddressSanitizer must stop the process.
#include <cstdio>
#include <memory>

int main()
{
    auto values = std::make_unique<int[]>(4);
    volatile int index = 4;
    std::printf("read %d\n", values[index]);
    std::puts("continued");
    return 0;
}

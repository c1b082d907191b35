// Overflows a signed int: UndefinedBehaviorSanitizer reports it and, its
// handlers being the recoverable ones, the program carries on and exits 0.
#include <climits>
#include <cstdio>

int main()
{
    volatile int largest = INT_MAX;
    const int sum = largest + 1;
    std::printf("continued %d\n", sum == INT_MIN ? 1 : 0);
    return 0;
}

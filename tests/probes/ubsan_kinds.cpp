// usage: probe_ubsan_kinds KIND
// Commits the one kind of undefined behaviour named KIND, then prints
// "continued KIND": UndefinedBehaviorSanitizer reports it and, its handlers
// being the recoverable ones, the program carries on. Values come through
// volatile variables so that the compiler cannot see the fault coming.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {
    int value = 1;
    int get() const { return value; }
};
// Laid out as Derived, so that a wrong cast reads memory that is there.
struct Other : Base {
    int value = 2;
};

// No fixed underlying type, so only the values 0 to 3 are valid.
enum Colour { red, green, blue };

// Four ints, then one more that an index past the array lands on, so that no
// memory outside the object is touched and AddressSanitizer stays quiet.
struct Padded {
    int values[4];
    int after;
};

// Declared never to be given null; it only looks at the pointer's value.
__attribute__((nonnull, noinline)) int is_set(const char* text)
{
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(text) & 1);
}

volatile int zero = 0;
volatile std::ptrdiff_t far_back = PTRDIFF_MIN;
volatile int two_times = 2;
volatile int minus_one = -1;
volatile int largest = INT_MAX;
volatile int smallest = INT_MIN;
volatile int forty = 40;
volatile int four = 4;
volatile unsigned char two = 2;
int five = 5;
volatile bool reach_unreachable = true;

// Each entry commits one kind; its result only keeps the code from being dropped.
struct Kind {
    std::string_view name;
    int (*commit)();
};

const Kind kinds[] = {
    {"misaligned",
     []() -> int {
         alignas(int) unsigned char bytes[2 * sizeof(int)] = {};
         const int* misaligned = reinterpret_cast<const int*>(bytes + 1 + zero);
         return *misaligned;
     }},
    {"null_reference",
     []() -> int {
         int* const nowhere = zero == 0 ? nullptr : new int(0);
         int& reference = *nowhere;
         return static_cast<int>(reinterpret_cast<std::uintptr_t>(&reference) & 1);
     }},
    {"add_overflow", []() -> int { return largest + 1 == INT_MIN; }},
    {"sub_overflow", []() -> int { return smallest - 1 == INT_MAX; }},
    {"mul_overflow",
     []() -> int {
         const int product = largest * two_times;
         return product;
     }},
    {"division_by_zero",
     []() -> int {
         // Unused, so the checked division is dropped and no trap follows.
         [[maybe_unused]] const int quotient = largest / zero;
         return 0;
     }},
    {"division_overflow",
     []() -> int {
         [[maybe_unused]] const int quotient = smallest / minus_one;
         return 0;
     }},
    {"pointer_overflow",
     []() -> int {
         static char buffer[4];
         char* const end = buffer + sizeof buffer;
         char* volatile moved = end + far_back;
         return moved != nullptr;
     }},
    {"out_of_bounds",
     []() -> int {
         Padded padded{{1, 2, 3, 4}, 5};
         return padded.values[four];
     }},
    {"shift", []() -> int { return 1 << forty; }},
    {"invalid_bool",
     []() -> int {
         bool flag;
         const unsigned char byte = two;
         std::memcpy(&flag, &byte, 1);
         return flag ? 1 : 0;
     }},
    {"invalid_enum",
     []() -> int {
         const Colour* const loaded = reinterpret_cast<const Colour*>(&five);
         const Colour colour = *loaded;
         return colour;
     }},
    {"invalid_builtin", []() -> int { return __builtin_ctz(static_cast<unsigned>(zero)); }},
    {"nonnull_argument",
     []() -> int {
         const char* const none = zero == 0 ? nullptr : "text";
         return is_set(none);
     }},
    {"unreachable",
     []() -> int {
         if (reach_unreachable) {
             __builtin_unreachable();
         }
         return 0;
     }},
    {"dynamic_type",
     []() -> int {
         Other other;
         Base* base = &other;
         return static_cast<Derived*>(base)->get();
     }},
};

}  // namespace

int main(int argc, char** argv)
{
    for (const Kind& kind : kinds) {
        if (argc == 2 && kind.name == argv[1]) {
            const int result = kind.commit();
            std::printf("continued %s (%d)\n", argv[1], result);
            return 0;
        }
    }
    std::fputs("usage: probe_ubsan_kinds KIND\n", stderr);
    return 2;
}

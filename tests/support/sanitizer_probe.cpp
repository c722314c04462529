// A program with one fault on purpose, chosen by its argument, built in the sanitizer builds: its tests
// (sanitizer_probe.cmake) show that each kind of finding is reported and fails the process, so that no
// finding in the suite could scroll past in a log while its test passes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

void *volatile lostBlock = nullptr;

// Out of line, so that no register of main's still holds the block when the leak check runs.
[[gnu::noinline]] void Lose(size_t size)
{
    lostBlock = std::malloc(size);
    lostBlock = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sanitizer_probe undefined|heap-overflow|leak\n");
        return 2;
    }
    // A value the compiler cannot know, so that no fault is folded away.
    volatile int one = 1;
    const int extra = one;
    if (std::strcmp(argv[1], "undefined") == 0) {
        volatile int big = std::numeric_limits<int>::max();
        volatile int sum = big + extra; // signed overflow
        std::printf("%d\n", sum);
    } else if (std::strcmp(argv[1], "heap-overflow") == 0) {
        char *bytes = static_cast<char *>(std::malloc(8));
        std::memset(bytes, 0, 8);
        // Read through a pointer the compiler cannot follow: in an optimised build UBSan's object-size
        // check would otherwise see the block's size and report the read before AddressSanitizer does.
        char *volatile block = bytes;
        volatile char past = block[7 + extra];
        std::printf("%d\n", past);
        std::free(bytes);
    } else if (std::strcmp(argv[1], "leak") == 0) {
        Lose(64 * static_cast<size_t>(extra));
    } else {
        std::fprintf(stderr, "unknown fault: %s\n", argv[1]);
        return 2;
    }
    return 0;
}

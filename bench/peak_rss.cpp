// usage: peak_rss RUNS PROGRAM [ARG...]
// Runs PROGRAM RUNS times with its output sent to /dev/null and prints the
// median of the runs' peak resident set sizes, in KiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_rss RUNS PROGRAM [ARG...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<long> peaks;
    for (int i = 0; i < runs; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            std::fprintf(stderr, "peak_rss: cannot start %s\n", argv[2]);
            return 1;
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "peak_rss: %s failed\n", argv[2]);
            return 1;
        }
        peaks.push_back(usage.ru_maxrss);
    }
    std::sort(peaks.begin(), peaks.end());
    std::printf("%ld\n", peaks[peaks.size() / 2]);
    return 0;
}

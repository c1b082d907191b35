// Times whole processes: for each sample, runs every program given RUNS
// times, the programs taking turns run by run (so that the machine's drift,
// even from one millisecond to the next, falls on all of them alike), and
// prints the mean wall time and CPU time (user and system) of one run, in
// nanoseconds, and its page faults:
//
//   spawn_timer SAMPLES RUNS PROGRAM...
//   -> one line per sample and program:
//      "SAMPLE PROGRAM_INDEX WALL_NS CPU_NS MINOR_FAULTS"
//
// Each program runs without arguments, with standard input and output on
// /dev/null and the environment as given; a run that does not exit 0 stops
// the timer with a message.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Cost {
    long long wall_ns = 0;
    long long cpu_ns = 0;
    long long minor_faults = 0;
};

long long nanoseconds(const timeval& t)
{
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 +
           static_cast<long long>(t.tv_usec) * 1000;
}

Cost run_once(const char* program, const posix_spawn_file_actions_t& actions)
{
    char* argv[] = {const_cast<char*>(program), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (int error = posix_spawn(&pid, program, &actions, nullptr, argv, environ); error != 0) {
        std::fprintf(stderr, "spawn_timer: %s: %s\n", program, std::strerror(error));
        std::exit(2);
    }
    int status = 0;
    rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("spawn_timer: wait4");
            std::exit(2);
        }
    }
    const auto stop = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "spawn_timer: %s did not exit 0 (status %d)\n", program, status);
        std::exit(2);
    }
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count(),
            nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime), usage.ru_minflt};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: spawn_timer SAMPLES RUNS PROGRAM...\n");
        return 2;
    }
    const int samples = std::atoi(argv[1]);
    const int runs = std::atoi(argv[2]);
    const std::vector<const char*> programs(argv + 3, argv + argc);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    for (const char* program : programs)
        run_once(program, actions);  // warm the page cache
    for (int sample = 0; sample < samples; ++sample) {
        std::vector<Cost> totals(programs.size());
        for (int run = 0; run < runs; ++run) {
            // A different program goes first each run, so that none always
            // runs right after the same one.
            for (std::size_t k = 0; k < programs.size(); ++k) {
                const std::size_t index = (k + static_cast<std::size_t>(run)) % programs.size();
                const Cost cost = run_once(programs[index], actions);
                totals[index].wall_ns += cost.wall_ns;
                totals[index].cpu_ns += cost.cpu_ns;
                totals[index].minor_faults += cost.minor_faults;
            }
        }
        for (std::size_t index = 0; index < programs.size(); ++index) {
            const Cost& total = totals[index];
            std::printf("%d %zu %lld %lld %lld\n", sample, index, total.wall_ns / runs,
                        total.cpu_ns / runs, total.minor_faults / runs);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}

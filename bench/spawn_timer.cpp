// Times whole processes: for each sample, runs every program given RUNS
// times, the programs taking turns run by run (so that the machine's drift,
// even from one millisecond to the next, falls on all of them alike), and
// prints the mean wall time and CPU time (user and system) of one run, in
// nanoseconds, and its page faults:
//
//   spawn_timer SAMPLES RUNS [NAME=VALUE...] PROGRAM...
//   -> one line per sample and program:
//      "SAMPLE PROGRAM_INDEX WALL_NS CPU_NS MINOR_FAULTS"
//
// Each program runs without arguments, with standard input and output on
// /dev/null and the environment as given, but for the NAME=VALUE words just
// before it, which set those variables for that program alone (the same
// hello with ASAN_OPTIONS=detect_leaks=0 and without, say); a run that does
// not exit 0 stops the timer with a message.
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

struct Program {
    const char* path = nullptr;
    std::vector<std::string> settings;  // NAME=VALUE, for this program alone
    std::vector<char*> environment;     // environ with the settings in place
};

// NAME=VALUE, NAME without a slash: a setting, not a program's path.
bool is_setting(const char* word)
{
    const char* equals = std::strchr(word, '=');
    return equals != nullptr && equals != word && std::memchr(word, '/', equals - word) == nullptr;
}

void make_environment(Program& program)
{
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const std::size_t name =
            equals ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry);
        bool replaced = false;
        for (const std::string& setting : program.settings)
            replaced = replaced || (setting.compare(0, name + 1, *entry, name + 1) == 0);
        if (!replaced)
            program.environment.push_back(*entry);
    }
    for (std::string& setting : program.settings)
        program.environment.push_back(setting.data());
    program.environment.push_back(nullptr);
}

Cost run_once(const Program& program, const posix_spawn_file_actions_t& actions)
{
    char* argv[] = {const_cast<char*>(program.path), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (int error = posix_spawn(&pid, program.path, &actions, nullptr, argv,
                                const_cast<char* const*>(program.environment.data()));
        error != 0) {
        std::fprintf(stderr, "spawn_timer: %s: %s\n", program.path, std::strerror(error));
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
        std::fprintf(stderr, "spawn_timer: %s did not exit 0 (status %d)\n", program.path, status);
        std::exit(2);
    }
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count(),
            nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime), usage.ru_minflt};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: spawn_timer SAMPLES RUNS [NAME=VALUE...] PROGRAM...\n");
        return 2;
    }
    const int samples = std::atoi(argv[1]);
    const int runs = std::atoi(argv[2]);
    std::vector<Program> programs;
    std::vector<std::string> settings;
    for (int k = 3; k < argc; ++k) {
        if (is_setting(argv[k])) {
            settings.emplace_back(argv[k]);
            continue;
        }
        programs.push_back({argv[k], std::move(settings), {}});
        settings.clear();
    }
    if (!settings.empty() || programs.empty()) {
        std::fprintf(stderr, "spawn_timer: a NAME=VALUE with no program after it, or no program\n");
        return 2;
    }
    for (Program& program : programs)
        make_environment(program);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    for (const Program& program : programs)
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

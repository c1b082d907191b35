// Starting a program under fully controlled descriptors, signals, limits and
// environment, and collecting what it wrote and how it ended.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace child_process {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};
Pipe make_pipe();

// A pseudo-terminal pair with output processing off, so bytes pass unchanged.
struct Terminal {
    Fd controller;
    Fd device;
};
Terminal make_raw_terminal();

Fd open_file(const std::string& path, int flags);

// How a process ended: its exit status, or the signal that ended it.
struct Ending {
    bool signalled = false;
    int value = 0;

    static Ending exit(int status) { return {false, status}; }
    static Ending signal(int number) { return {true, number}; }
    friend bool operator==(const Ending&, const Ending&) = default;
    friend std::ostream& operator<<(std::ostream&, const Ending&);
};

struct Options {
    std::vector<std::string> arguments;  // argv[1] onwards
    std::vector<std::string> environment;
    // Descriptor to install as the child's 0, 1 and 2; -1 leaves it closed.
    std::array<int, 3> standard_fds{-1, -1, -1};
    // Signals reset to their default action; all others keep the parent's
    // disposition (ignored stays ignored across exec).
    std::vector<int> default_signals;
    std::optional<rlim_t> file_size_limit;
};

// Starts program; the child's signal mask is empty.
pid_t spawn(const std::string& program, const Options& options);

Ending wait_for(pid_t pid);

// Reads every descriptor until end of file (or EIO from a terminal whose
// device side is closed), all at once so no writer blocks on a full pipe.
std::vector<std::string> read_until_closed(const std::vector<int>& fds);

// The parent's environment without any sanitizer options, so a child runs
// with the sanitizer runtimes' defaults.
std::vector<std::string> environment_without_sanitizer_options();

}  // namespace child_process

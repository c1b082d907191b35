// Starting a program under fully controlled descriptors, signals, limits and
// environment, and collecting what it wrote and how it ended, within a
// deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <map>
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
// A pipe with O_CLOEXEC and any other pipe2 flags given.
Pipe make_pipe(int flags = 0);

// A pseudo-terminal pair with output processing off, so bytes pass unchanged.
struct Terminal {
    Fd controller;
    Fd device;
};
Terminal make_raw_terminal();

Fd open_file(const std::string& path, int flags);

// What one of the child's standard descriptors is, and how the harness gets
// back what the child wrote there. Made by the set-up functions below.
struct Stream {
    Fd child{};                    // becomes the child's descriptor; none: left closed
    Fd reader{};                   // read until end of file while the child runs
    std::string file{};            // or read from this file after it has ended
    size_t filler = 0;             // bytes the harness wrote first, dropped from what is read
    bool read_after_exit = false;  // a full pipe must stay full while the child runs
    bool packets = false;          // each read is one write, kept apart in Captured::writes
};

// Standard input set-ups.
Stream closed();
Stream dev_null();
Stream pipe_with_data(const std::string& data);
Stream terminal_input();
// Standard output and error set-ups. `directory` holds any file they make.
Stream pipe_capture();
// A packet-mode pipe (O_DIRECT): each write of up to a page is one packet, and
// each read returns one packet, so the harness sees how the bytes were written.
Stream packet_pipe_capture();
Stream file_capture(const std::string& directory);
Stream terminal_capture();
Stream read_only_file(const std::string& directory);
Stream device(const std::string& path);  // such as /dev/full
Stream pipe_reader_gone();
Stream full_nonblocking_pipe();

// How a process ended: its exit status, the signal that ended it, or killed
// by the harness because it outlived its deadline.
struct Ending {
    enum Kind { exited, signalled, timed_out };
    Kind kind = exited;
    int value = 0;

    static Ending exit(int status) { return {exited, status}; }
    static Ending signal(int number) { return {signalled, number}; }
    friend bool operator==(const Ending&, const Ending&) = default;
    friend std::ostream& operator<<(std::ostream&, const Ending&);
};

struct Limit {
    int resource;  // RLIMIT_*
    rlim_t soft;
};

struct Options {
    std::vector<std::string> arguments;  // argv[1] onwards
    std::vector<std::string> environment;
    // Applied in the child only, between fork and exec: signals ignored, and
    // signals reset to their default action; all others keep the parent's
    // disposition. The child's signal mask is empty.
    std::vector<int> ignored_signals;
    std::vector<int> default_signals;
    std::vector<Limit> limits;
    // Descriptors from 3 up to this limit less this many stay open in the
    // child, as if its parent held them: 1 leaves a single one free.
    std::optional<int> descriptors_left_free;
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};
};

// A started child. It owns the process: destroying a child that has not been
// waited for kills and reaps it.
class Child {
public:
    // Starts program with the given standard descriptors (-1: closed), its
    // signals, limits and other descriptors set up in the child alone.
    Child(const std::string& program, const Options& options, std::array<int, 3> standard_fds);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Waits until the child ends or `deadline` from its start has passed;
    // then it is killed, reaped and reported as timed out.
    Ending wait();
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

private:
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point deadline_;
};

// Reads every descriptor until end of file (or EIO from a terminal whose
// device side is closed), all at once so no writer blocks on a full pipe.
// Returns false when `deadline` came first. With `reads`, the bytes of each
// read are also kept apart, one string per read and descriptor.
bool read_until_closed(const std::vector<int>& fds, std::vector<std::string>& data,
                       std::chrono::steady_clock::time_point deadline,
                       std::vector<std::vector<std::string>>* reads = nullptr);

// What a run left behind: the bytes written to each captured stream, by name
// ("stdout", "stderr"), and how the process ended; for a packet-mode stream,
// also each write on its own, in order.
struct Captured {
    std::map<std::string, std::string> streams;
    std::map<std::string, std::vector<std::string>> writes;
    Ending ending;
};

// Runs program with the three standard streams set up as given, and collects
// what it wrote to stdout and stderr.
Captured run(const std::string& program, const Options& options, Stream in, Stream out, Stream err);

// The value of NAME in the file the build writes beside the test program
// (its path with ".paths" added: one NAME=VALUE a line), so that paths reach
// the test whatever characters they hold.
std::string test_path(const std::string& name);

// The parent's environment without any sanitizer options, so a child runs
// with the sanitizer runtimes' defaults.
std::vector<std::string> environment_without_sanitizer_options();

}  // namespace child_process

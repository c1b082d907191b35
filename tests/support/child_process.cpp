/*
 * Starts a program under test with prepared descriptors, signals and limits, then gathers its
 * output and how it ended. A set-up function builds a Stream with the child's end and, where
 * output comes back through a descriptor, the harness's end; run passes the child ends to Child,
 * closes its own copies and reads the other ends until end of file. Child prepares its data before
 * fork, because become may only make simple system calls until exec, and it learns of a failed
 * start through a pipe that a successful exec closes. Reading and waiting share one deadline,
 * fixed when Child's construction begins.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace child_process {
namespace {

using Clock = std::chrono::steady_clock;

// The default argument is evaluated at the call, so errno is read before building the exception,
// or unwinding the caller's descriptors, can change it.
[[noreturn]] void fail(const char* what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

// For calls that return 0 or -1 with errno.
void check_errno(int result, const char* what)
{
    if (result != 0) {
        fail(what);
    }
}

// For calls that return the error number.
void check(int result, const char* what)
{
    if (result != 0) {
        fail(what, result);
    }
}

// Moves a new descriptor above 0-2, so that one of the child's standard
// descriptors is never also a source for another (the harness itself may
// have been started with one of them closed).
Fd above_standard(int fd, const char* what)
{
    if (fd < 0) {
        fail(what);
    }
    // Ownership starts here, so the low descriptor is closed on return and also when the
    // duplication fails.
    Fd owned(fd);
    if (fd > 2) {
        return owned;
    }
    // Picks the lowest free number from 3 up: given 1, the result is 3 or higher, and 1 is closed
    // again when owned goes out of scope.
    Fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (moved.get() < 0) {
        fail("fcntl(F_DUPFD_CLOEXEC)");
    }
    return moved;
}

// The result points into the given strings, so they must outlive it and stay unchanged while it is
// in use. The closing null is what execve needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The old descriptor is closed before the new one is taken over. Without the self-check, a
// self-move would close the very descriptor it should keep.
Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Gives up ownership without closing: the caller must close the returned number, and this object
// is left at -1, which reset ignores.
int Fd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Can be called repeatedly, as -1 marks an empty object. That keeps a number from being closed
// twice, which could hit an unrelated descriptor that has since reused it.
void Fd::reset()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Pipe make_pipe(int flags)
{
    int fds[2];
    check_errno(::pipe2(fds, O_CLOEXEC | flags), "pipe2");
    // Both ends get an owner before either is moved, so if moving the first throws, the second is
    // still closed.
    Fd read(fds[0]);
    Fd write(fds[1]);
    return {above_standard(read.release(), "pipe2"), above_standard(write.release(), "pipe2")};
}

Terminal make_raw_terminal()
{
    Fd controller = above_standard(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
    // The device side can be opened only after it has been granted and unlocked, so these two
    // calls come before open_file.
    check_errno(::grantpt(controller.get()), "grantpt");
    check_errno(::unlockpt(controller.get()), "unlockpt");
    char name[128];
    // ptsname_r returns the error number itself, hence check and not check_errno.
    check(::ptsname_r(controller.get(), name, sizeof name), "ptsname_r");
    // O_NOCTTY keeps the terminal from becoming the harness's controlling terminal.
    Fd device = open_file(name, O_RDWR | O_NOCTTY);
    termios settings{};
    check_errno(::tcgetattr(device.get(), &settings), "tcgetattr");
    ::cfmakeraw(&settings);
    // The settings belong to the terminal and not to this descriptor, so the child finds them in
    // force. A newline it writes arrives as one byte, not as carriage return and newline.
    check_errno(::tcsetattr(device.get(), TCSANOW, &settings), "tcsetattr");
    return {std::move(controller), std::move(device)};
}

Fd open_file(const std::string& path, int flags)
{
    // The mode 0600 matters only when flags include O_CREAT. The path serves as the error text, so
    // a failure names the file.
    return above_standard(::open(path.c_str(), flags | O_CLOEXEC, 0600), path.c_str());
}

// --- set-ups of the child's standard descriptors ---------------------------

Stream closed()
{
    return {};
}

Stream dev_null()
{
    return {.child = open_file("/dev/null", O_RDONLY)};
}

Stream pipe_with_data(const std::string& data)
{
    Pipe p = make_pipe();
    // Written before any child exists to read it, so the data must fit in the pipe's buffer or
    // this call blocks. The write end closes on return, which gives the child end of file right
    // after the data, or at once if the data is empty.
    const ssize_t written = ::write(p.write.get(), data.data(), data.size());
    if (written != static_cast<ssize_t>(data.size())) {
        fail("write");
    }
    return {.child = std::move(p.read)};
}

Stream terminal_input()
{
    Terminal t = make_raw_terminal();
    // Holding the controller keeps the terminal from hanging up. Nothing is typed into it here,
    // and run does not read from it.
    return {.child = std::move(t.device), .reader = std::move(t.controller)};
}

Stream pipe_capture()
{
    Pipe p = make_pipe();
    return {.child = std::move(p.write), .reader = std::move(p.read)};
}

Stream packet_pipe_capture()
{
    Pipe p = make_pipe(O_DIRECT);
    return {.child = std::move(p.write), .reader = std::move(p.read), .packets = true};
}

Stream file_capture(const std::string& directory)
{
    // The name is fixed, so two captures in one run need different directories to stay apart.
    const std::string path = directory + "/captured";
    return {.child = open_file(path, O_WRONLY | O_CREAT | O_TRUNC), .file = path};
}

Stream terminal_capture()
{
    Terminal t = make_raw_terminal();
    // When the last device descriptor closes, the controller reports EIO instead of end of file;
    // read_until_closed accepts both.
    return {.child = std::move(t.device), .reader = std::move(t.controller)};
}

Stream read_only_file(const std::string& directory)
{
    const std::string path = directory + "/read-only";
    // Only creates the file: the returned owner is a temporary that closes at once. The child then
    // gets a read-only descriptor, on which its writes fail with EBADF.
    open_file(path, O_WRONLY | O_CREAT);
    return {.child = open_file(path, O_RDONLY)};
}

Stream device(const std::string& path)
{
    return {.child = open_file(path, O_WRONLY)};
}

Stream pipe_reader_gone()
{
    Pipe p = make_pipe();
    // With no reader left, a write by the child raises SIGPIPE, or fails with EPIPE if it ignores
    // that signal.
    return {.child = std::move(p.write)};  // the read end closes here
}

Stream full_nonblocking_pipe()
{
    Pipe p = make_pipe();
    // O_NONBLOCK belongs to the open pipe end, which the child's duplicate shares, so the child's
    // writes fail with EAGAIN too. The read end stays blocking.
    const int flags = ::fcntl(p.write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(p.write.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("fcntl(O_NONBLOCK)");
    }
    const std::string block(4096, '.');
    size_t filler = 0;
    // Fills the pipe until the kernel refuses more. With a capacity of 65536 bytes, 16 blocks fit,
    // filler becomes 65536 and the 17th write ends the loop with EAGAIN.
    for (;;) {
        const ssize_t n = ::write(p.write.get(), block.data(), block.size());
        if (n < 0) {
            if (errno != EAGAIN) {
                fail("write");
            }
            break;
        }
        filler += static_cast<size_t>(n);
    }
    return {.child = std::move(p.write),
            .reader = std::move(p.read),
            .filler = filler,
            .read_after_exit = true};
}

// --- running -----------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const Ending& ending)
{
    switch (ending.kind) {
    case Ending::exited:
        return out << "exit status " << ending.value;
    case Ending::signalled:
        // Reads, for example, "killed by signal 9 (Killed)".
        return out << "killed by signal " << ending.value << " (" << ::strsignal(ending.value)
                   << ")";
    case Ending::timed_out:
        return out << "timed out";
    }
    return out;
}

namespace {

// Everything the child applies to itself between fork and exec, prepared in
// the parent: after fork only async-signal-safe calls may run.
struct ChildSetup {
    // Indexed by the child's descriptor number; a negative entry means that one is closed.
    std::array<int, 3> standard_fds;
    std::vector<int> ignored_signals;
    std::vector<int> default_signals;
    std::vector<Limit> limits;
    int last_open = 3;  // descriptors 3 up to this one (exclusive) stay open on /dev/null
    int error_fd = -1;  // where the child reports why it could not exec
};

// In the child: reports errno on error_fd and ends, as exec never returns.
[[noreturn]] void child_failed(int error_fd)
{
    // Saved first, because the write below may itself change errno.
    const int error = errno;
    // An int is small enough for a pipe to take it whole, so the parent gets either the full
    // number or nothing.
    while (::write(error_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the child: becomes `program` with `setup` applied, or reports why not.
[[noreturn]] void become(const ChildSetup& setup, const char* program, char* const argv[],
                         char* const envp[])
{
    // The signal mask survives exec, so a signal blocked in the harness would otherwise stay
    // blocked in the new program.
    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) {
        child_failed(setup.error_fd);
    }
    // Ignored stays ignored across exec; a default signal is reset.
    for (const auto& [signals, action] :
         {std::pair{&setup.ignored_signals, SIG_IGN}, std::pair{&setup.default_signals, SIG_DFL}}) {
        // The ignored list is applied first, so a signal in both lists ends up with its default
        // action.
        for (const int number : *signals) {
            struct sigaction disposition = {};
            disposition.sa_handler = action;
            if (::sigaction(number, &disposition, nullptr) != 0) {
                child_failed(setup.error_fd);
            }
        }
    }
    // Sources are above 2, so no dup2 overwrites another's source.
    for (int target = 0; target < 3; ++target) {
        const int source = setup.standard_fds[static_cast<size_t>(target)];
        // The duplicate made by dup2 lacks the close-on-exec flag that the source carries, which
        // is why it outlives exec. Closing a target that was already closed gives EBADF, and that
        // counts as done.
        const int result = source < 0 ? ::close(target) : ::dup2(source, target);
        if (result < 0 && !(source < 0 && errno == EBADF)) {
            child_failed(setup.error_fd);
        }
    }
    // Nothing else of the parent's (or of whatever started it) leaks in; the
    // error descriptor stays until exec closes it.
    if ((setup.error_fd > 3 &&
         ::close_range(3, static_cast<unsigned>(setup.error_fd) - 1, 0) != 0) ||
        ::close_range(static_cast<unsigned>(setup.error_fd) + 1, ~0U, 0) != 0) {
        child_failed(setup.error_fd);
    }
    // Opened without O_CLOEXEC so that they remain after exec. With the default last_open of 3 the
    // loop does nothing.
    for (int fd = 3; fd < setup.last_open; ++fd) {
        if (fd != setup.error_fd && ::open("/dev/null", O_RDONLY) < 0) {
            child_failed(setup.error_fd);
        }
    }
    // Comes after the descriptors are in place: lowering RLIMIT_NOFILE closes nothing already
    // open, so error_fd keeps working even when its number lies above the new limit.
    for (const Limit& wanted : setup.limits) {
        rlimit limit{};
        if (::getrlimit(wanted.resource, &limit) != 0) {
            child_failed(setup.error_fd);
        }
        // Only the soft limit changes. A value above the hard limit makes setrlimit fail, and the
        // parent hears of it.
        limit.rlim_cur = wanted.soft;
        if (::setrlimit(wanted.resource, &limit) != 0) {
            child_failed(setup.error_fd);
        }
    }
    ::execve(program, argv, envp);
    // Reached only when execve failed. It does not search PATH, so program has to be a usable
    // path.
    child_failed(setup.error_fd);
}

}  // namespace

Child::Child(const std::string& program, const Options& options, std::array<int, 3> standard_fds)
    : deadline_(Clock::now() + options.deadline)
{
    ChildSetup setup{.standard_fds = standard_fds,
                     .ignored_signals = options.ignored_signals,
                     .default_signals = options.default_signals,
                     .limits = options.limits};
    if (options.descriptors_left_free) {
        const auto nofile =
            std::find_if(options.limits.begin(), options.limits.end(),
                         [](const Limit& l) { return l.resource == RLIMIT_NOFILE; });
        if (nofile == options.limits.end()) {
            throw std::invalid_argument("descriptors_left_free needs an RLIMIT_NOFILE limit");
        }
        // With a soft limit of 10 and 1 left free, last_open is 9: the child fills 3 to 8, and
        // beside 0 to 2 only number 9 remains.
        setup.last_open = static_cast<int>(nofile->soft) - *options.descriptors_left_free;
    }
    // The error pipe's write end sits above every descriptor the child keeps.
    Pipe errors = make_pipe();
    // Asks for 256 or higher, or last_open or higher if that is larger: 9 gives at least 256, 1000
    // gives at least 1000. Filling the range from 3 thus cannot collide with it.
    Fd error_write(::fcntl(errors.write.get(), F_DUPFD_CLOEXEC, std::max(setup.last_open, 256)));
    if (error_write.get() < 0) {
        fail("fcntl(F_DUPFD_CLOEXEC)");
    }
    // A second write end left open here would keep the parent's read below from ever seeing end of
    // file.
    errors.write.reset();
    setup.error_fd = error_write.get();

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> env_strings = options.environment;
    // Both arrays point into the string vectors, which must not change from here on. They are
    // built before fork because allocating memory in the child is not allowed.
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        become(setup, program.c_str(), argv.data(), envp.data());
    }
    // The child now holds the only write end, so the read below ends when exec closes it or when
    // the child reports an error.
    error_write.reset();
    int error = 0;
    ssize_t n = 0;
    // Blocks until the child has either become the program (0 bytes) or failed (one error number),
    // so a constructed Child is known to have started.
    while ((n = ::read(errors.read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        // Reaped here because the destructor does not run for an object whose constructor throws.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        fail("starting the child", error);
    }
}

// The source is set to -1 so that only one object kills and reaps the process.
Child::Child(Child&& other) noexcept : pid_(other.pid_), deadline_(other.deadline_)
{
    other.pid_ = -1;
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

Ending Child::wait()
{
    if (pid_ <= 0) {
        throw std::logic_error("Child::wait called twice");
    }
    int status = 0;
    for (;;) {
        // Checked before the deadline, so a child that has already ended gets its real ending even
        // when wait is called late.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            fail("waitpid");
        }
        if (Clock::now() >= deadline_) {
            // The child has not been reaped yet, so its number cannot have passed to another
            // process, and kill succeeds even if it has just ended.
            check_errno(::kill(pid_, SIGKILL), "kill");
            while (::waitpid(pid_, &status, 0) < 0) {
                if (errno != EINTR) {
                    fail("waitpid");
                }
            }
            pid_ = -1;
            return {Ending::timed_out, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Marks the child as reaped: the destructor leaves it alone and a second wait throws.
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        return Ending::signal(WTERMSIG(status));
    }
    return Ending::exit(WEXITSTATUS(status));
}

bool read_until_closed(const std::vector<int>& fds, std::vector<std::string>& data,
                       Clock::time_point deadline, std::vector<std::vector<std::string>>* reads)
{
    // data, open and reads share the index of fds. With no descriptors at all the function returns
    // true at once, even past the deadline.
    data.assign(fds.size(), "");
    if (reads != nullptr) {
        reads->assign(fds.size(), {});
    }
    // A read from a packet-mode pipe drops what of its packet does not fit, and
    // a packet holds up to a page.
    std::vector<char> buffer(static_cast<size_t>(std::max(4096L, ::sysconf(_SC_PAGESIZE))));
    std::vector<pollfd> open;
    for (const int fd : fds) {
        open.push_back({fd, POLLIN, 0});
    }
    size_t remaining = fds.size();
    while (remaining > 0) {
        // Rounded down to whole milliseconds, so less than one millisecond left counts as expired.
        // When poll times out, no entry has events and the next pass returns false here. Bytes
        // read until then stay in data.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = ::poll(open.data(), open.size(), static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (size_t i = 0; i < open.size(); ++i) {
            // A closed writer shows up as a hang-up event, which poll reports unasked, so any
            // event leads to a read that finds the end.
            if (open[i].fd < 0 || open[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(open[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                data[i].append(buffer.data(), static_cast<size_t>(n));
                if (reads != nullptr) {
                    (*reads)[i].emplace_back(buffer.data(), static_cast<size_t>(n));
                }
            } else if (n == 0 || errno == EIO) {
                open[i].fd = -1;  // poll skips negative descriptors
                --remaining;
            } else if (errno != EINTR && errno != EAGAIN) {
                fail("read");
            }
        }
    }
    return true;
}

Captured run(const std::string& program, const Options& options, Stream in, Stream out, Stream err)
{
    std::map<std::string, Stream> captured;
    captured.emplace("stdout", std::move(out));
    captured.emplace("stderr", std::move(err));

    // Only the numbers are passed; the streams keep ownership and must stay open until the child
    // has been forked.
    Child child(program, options,
                {in.child.get(), captured["stdout"].child.get(), captured["stderr"].child.get()});
    // Only the child holds its ends now, so the readers see end of file when
    // it exits.
    in.child.reset();
    for (auto& [name, stream] : captured) {
        stream.child.reset();
    }

    // Readers of a full pipe wait for the child to end first: reading would
    // make room. All others are read while it runs, so it never blocks on a
    // full pipe.
    Captured result;
    // The first pass reads ordinary streams while the child runs, then wait is called once, and
    // the second pass drains the streams that had to stay full.
    for (const bool after_exit : {false, true}) {
        if (after_exit) {
            result.ending = child.wait();
        }
        std::vector<int> fds;
        std::vector<std::string> names;
        for (auto& [name, stream] : captured) {
            // Streams without a reader, such as a device or a file, are skipped and get no entry
            // from this loop.
            if (stream.reader.get() >= 0 && stream.read_after_exit == after_exit) {
                fds.push_back(stream.reader.get());
                names.push_back(name);
            }
        }
        std::vector<std::string> data;
        std::vector<std::vector<std::string>> reads;
        // On false, the bytes gathered in this pass are dropped.
        if (!read_until_closed(fds, data, child.deadline(), &reads)) {
            result.ending = child.wait();  // past the deadline: killed and reaped
            return result;
        }
        for (size_t i = 0; i < names.size(); ++i) {
            const Stream& stream = captured[names[i]];
            // If 65536 filler bytes went in and 65541 came out, the child's 5 bytes remain. The
            // min keeps substr from throwing when less than the filler was read.
            result.streams[names[i]] = data[i].substr(std::min(stream.filler, data[i].size()));
            if (stream.packets) {
                result.writes[names[i]] = std::move(reads[i]);
            }
        }
    }
    // Runs after the child has been waited for, so the file holds all that it wrote.
    for (auto& [name, stream] : captured) {
        if (!stream.file.empty()) {
            result.streams[name] = contents(stream.file);
        }
    }
    return result;
}

std::string test_path(const std::string& name)
{
    // The link names the running test program itself, so the result does not depend on the working
    // directory.
    const std::string paths = std::filesystem::read_symlink("/proc/self/exe").string() + ".paths";
    std::ifstream in(paths);
    for (std::string line; std::getline(in, line);) {
        // Including the equals sign keeps A from matching a line for AB. The first match wins, and
        // the value may itself contain equals signs: TOOL=/a=b gives /a=b.
        if (line.starts_with(name + "=")) {
            return line.substr(name.size() + 1);
        }
    }
    // A list that cannot be opened yields no lines and ends here as well.
    throw std::runtime_error(name + " is not in " + paths);
}

std::vector<std::string> environment_without_sanitizer_options()
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const auto name = variable.substr(0, variable.find('='));
        // Tests the name alone, so ASAN_OPTIONS and UBSAN_OPTIONS are left out while a variable
        // with such text only in its value is kept.
        if (!name.ends_with("SAN_OPTIONS")) {
            result.push_back(variable);
        }
    }
    return result;
}

}  // namespace child_process

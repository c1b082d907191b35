#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace child_process {
namespace {

[[noreturn]] void fail(const char* what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

void check(int result, const char* what)
{
    if (result != 0) {
        fail(what, result);  // posix_spawn* return the error number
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
    Fd owned(fd);
    if (fd > 2) {
        return owned;
    }
    Fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (moved.get() < 0) {
        fail("fcntl(F_DUPFD_CLOEXEC)");
    }
    return moved;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Sets a resource limit for as long as it lives; a spawned child inherits it.
class ScopedLimit {
public:
    ScopedLimit(int resource, std::optional<rlim_t> soft) : resource_(resource)
    {
        if (!soft) {
            return;
        }
        check(getrlimit(resource_, &saved_) == 0 ? 0 : errno, "getrlimit");
        rlimit limit = saved_;
        limit.rlim_cur = *soft;
        check(setrlimit(resource_, &limit) == 0 ? 0 : errno, "setrlimit");
        active_ = true;
    }
    ~ScopedLimit()
    {
        if (active_) {
            setrlimit(resource_, &saved_);
        }
    }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;

private:
    int resource_;
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Pipe make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    Fd read(fds[0]);
    Fd write(fds[1]);
    return {above_standard(read.release(), "pipe2"), above_standard(write.release(), "pipe2")};
}

Terminal make_raw_terminal()
{
    Fd controller = above_standard(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
    if (::grantpt(controller.get()) != 0 || ::unlockpt(controller.get()) != 0) {
        fail("grantpt/unlockpt");
    }
    char name[128];
    check(::ptsname_r(controller.get(), name, sizeof name), "ptsname_r");
    Fd device = open_file(name, O_RDWR | O_NOCTTY);
    termios settings{};
    if (::tcgetattr(device.get(), &settings) != 0) {
        fail("tcgetattr");
    }
    ::cfmakeraw(&settings);
    if (::tcsetattr(device.get(), TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
    return {std::move(controller), std::move(device)};
}

Fd open_file(const std::string& path, int flags)
{
    return above_standard(::open(path.c_str(), flags | O_CLOEXEC, 0600), path.c_str());
}

std::ostream& operator<<(std::ostream& out, const Ending& ending)
{
    if (ending.signalled) {
        return out << "killed by signal " << ending.value << " (" << ::strsignal(ending.value)
                   << ")";
    }
    return out << "exit status " << ending.value;
}

pid_t spawn(const std::string& program, const Options& options)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    check(::posix_spawnattr_init(&attributes), "posix_spawnattr_init");
    struct Cleanup {
        posix_spawn_file_actions_t& a;
        posix_spawnattr_t& b;
        ~Cleanup()
        {
            ::posix_spawn_file_actions_destroy(&a);
            ::posix_spawnattr_destroy(&b);
        }
    } cleanup{actions, attributes};

    // Sources are close-on-exec; dup2 clears the flag on the copy.
    for (int target = 0; target < 3; ++target) {
        const int source = options.standard_fds[static_cast<size_t>(target)];
        if (source < 0) {
            check(::posix_spawn_file_actions_addclose(&actions, target), "addclose");
        } else {
            check(::posix_spawn_file_actions_adddup2(&actions, source, target), "adddup2");
        }
    }

    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : options.default_signals) {
        sigaddset(&defaults, number);
    }
    sigset_t empty;
    sigemptyset(&empty);
    check(::posix_spawnattr_setsigdefault(&attributes, &defaults), "setsigdefault");
    check(::posix_spawnattr_setsigmask(&attributes, &empty), "setsigmask");
    check(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
          "setflags");

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> env_strings = options.environment;
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    const ScopedLimit file_size(RLIMIT_FSIZE, options.file_size_limit);
    pid_t pid = -1;
    check(::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()),
          "posix_spawn");
    return pid;
}

Ending wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFSIGNALED(status)) {
        return Ending::signal(WTERMSIG(status));
    }
    return Ending::exit(WEXITSTATUS(status));
}

std::vector<std::string> read_until_closed(const std::vector<int>& fds)
{
    std::vector<std::string> data(fds.size());
    std::vector<pollfd> open;
    for (const int fd : fds) {
        open.push_back({fd, POLLIN, 0});
    }
    size_t remaining = fds.size();
    while (remaining > 0) {
        if (::poll(open.data(), open.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || open[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                data[i].append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno == EIO) {
                open[i].fd = -1;  // poll skips negative descriptors
                --remaining;
            } else if (errno != EINTR && errno != EAGAIN) {
                fail("read");
            }
        }
    }
    return data;
}

std::vector<std::string> environment_without_sanitizer_options()
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const auto name = variable.substr(0, variable.find('='));
        if (!name.ends_with("SAN_OPTIONS")) {
            result.push_back(variable);
        }
    }
    return result;
}

}  // namespace child_process

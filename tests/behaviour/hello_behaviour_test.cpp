// Runs the built hello under controlled descriptors, signals, limits and
// environment, and compares stdout bytes, stderr bytes and how it ended.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

using namespace child_process;

const std::string greeting = "hello world\n";

enum class In { closed, dev_null, pipe_with_data, terminal };
enum class Out {
    pipe,
    regular_file,
    terminal,
    closed,
    read_only_file,
    dev_full,
    pipe_reader_gone,
    full_nonblocking_pipe,
};
enum class Err { pipe, dev_full };

struct Case {
    const char* name;
    In in = In::dev_null;
    Out out = Out::pipe;
    Err err = Err::pipe;
    std::vector<std::string> arguments = {};
    bool empty_environment = false;
    std::vector<std::string> extra_environment = {};
    // Ignored in the child; the other one of SIGPIPE and SIGXFSZ is at its default.
    std::vector<int> ignored_signals = {};
    bool zero_file_size_limit = false;

    std::string expected_out = greeting;
    std::string expected_err = "";
    Ending expected_ending = Ending::exit(0);
};

// Test names already say which case it is; keep gtest from dumping bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

Case write_error(const char* name, Out out, const char* reason)
{
    Case c{.name = name, .out = out, .ignored_signals = {SIGPIPE}};
    c.expected_out = "";
    c.expected_err = std::string("hello: write error: ") + reason + "\n";
    c.expected_ending = Ending::exit(1);
    return c;
}

std::vector<Case> cases()
{
    std::vector<Case> all = {
        {.name = "no_arguments"},
        {.name = "arguments_are_ignored",
         .arguments = {"--help", "-", "", "--version", "world", std::string(100'000, 'x'),
                       "\xff\xfe\x80 not UTF-8", "-h"}},
        {.name = "stdin_closed", .in = In::closed},
        {.name = "stdin_pipe_with_data", .in = In::pipe_with_data},
        {.name = "stdin_terminal", .in = In::terminal},
        {.name = "stdout_regular_file", .out = Out::regular_file},
        {.name = "stdout_terminal", .out = Out::terminal},
        {.name = "empty_environment", .empty_environment = true},
        {.name = "c_locale", .extra_environment = {"LC_ALL=C"}},
        {.name = "turkish_locale", .extra_environment = {"LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8"}},
        {.name = "japanese_euc_locale", .extra_environment = {"LANG=ja_JP.eucJP"}},
        write_error("stdout_closed", Out::closed, "Bad file descriptor"),
        write_error("stdout_read_only", Out::read_only_file, "Bad file descriptor"),
        write_error("stdout_dev_full", Out::dev_full, "No space left on device"),
        write_error("reader_gone_sigpipe_ignored", Out::pipe_reader_gone, "Broken pipe"),
        write_error("full_nonblocking_pipe", Out::full_nonblocking_pipe,
                    "Resource temporarily unavailable"),
    };

    Case too_large =
        write_error("file_size_limit_sigxfsz_ignored", Out::regular_file, "File too large");
    too_large.ignored_signals = {SIGXFSZ};
    too_large.zero_file_size_limit = true;
    all.push_back(too_large);

    Case both_fail = write_error("stdout_and_stderr_fail", Out::dev_full, "");
    both_fail.err = Err::dev_full;
    both_fail.expected_err = "";  // it went to /dev/full
    all.push_back(both_fail);

    Case killed{.name = "reader_gone_sigpipe_default", .out = Out::pipe_reader_gone};
    killed.expected_out = "";
    killed.expected_ending = Ending::signal(SIGPIPE);
    all.push_back(killed);
    return all;
}

// A scratch directory for the files one case writes and reads.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "hello-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Observed {
    std::string out;
    std::string err;
    Ending ending;
};

// Sets up the child's side of each descriptor as the case says, runs hello,
// and collects everything the harness can observe.
Observed run(const Case& c)
{
    ScratchDirectory scratch;
    Options options;
    options.arguments = c.arguments;
    if (!c.empty_environment) {
        options.environment = environment_without_sanitizer_options();
        options.environment.insert(options.environment.end(), c.extra_environment.begin(),
                                   c.extra_environment.end());
    }
    for (const int number : {SIGPIPE, SIGXFSZ}) {
        if (std::find(c.ignored_signals.begin(), c.ignored_signals.end(), number) ==
            c.ignored_signals.end()) {
            options.default_signals.push_back(number);
        }
    }
    if (c.zero_file_size_limit) {
        options.file_size_limit = 0;
    }

    // Descriptors the child gets; the harness keeps only its own ends.
    std::vector<Fd> child_side;
    auto give = [&](int target, Fd fd) {
        options.standard_fds[static_cast<size_t>(target)] = fd.get();
        child_side.push_back(std::move(fd));
    };
    // Gives the child the write end of a new pipe; returns the read end.
    auto capture = [&](int target) {
        Pipe p = make_pipe();
        give(target, std::move(p.write));
        return std::move(p.read);
    };

    Pipe stdin_pipe;
    Terminal stdin_terminal;
    switch (c.in) {
    case In::closed:
        break;
    case In::dev_null:
        give(0, open_file("/dev/null", O_RDONLY));
        break;
    case In::pipe_with_data:
        stdin_pipe = make_pipe();
        if (::write(stdin_pipe.write.get(), "some input\n", 11) != 11) {
            throw std::system_error(errno, std::generic_category(), "write");
        }
        stdin_pipe.write.reset();
        give(0, std::move(stdin_pipe.read));
        break;
    case In::terminal:
        stdin_terminal = make_raw_terminal();
        give(0, std::move(stdin_terminal.device));
        break;
    }

    Fd out_reader;         // where the harness reads stdout, if it can
    std::string out_file;  // or the file it is written to
    size_t filler = 0;     // bytes the harness put in a full pipe first
    switch (c.out) {
    case Out::pipe:
        out_reader = capture(1);
        break;
    case Out::regular_file:
        out_file = scratch.file("stdout");
        give(1, open_file(out_file, O_WRONLY | O_CREAT | O_TRUNC));
        break;
    case Out::terminal: {
        Terminal t = make_raw_terminal();
        out_reader = std::move(t.controller);
        give(1, std::move(t.device));
        break;
    }
    case Out::closed:
        break;
    case Out::read_only_file: {
        const auto path = scratch.file("read-only");
        open_file(path, O_WRONLY | O_CREAT);
        give(1, open_file(path, O_RDONLY));
        break;
    }
    case Out::dev_full:
        give(1, open_file("/dev/full", O_WRONLY));
        break;
    case Out::pipe_reader_gone:
        capture(1);  // the read end closes at once
        break;
    case Out::full_nonblocking_pipe: {
        Pipe p = make_pipe();
        ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
        const std::string block(4096, '.');
        for (;;) {
            const ssize_t n = ::write(p.write.get(), block.data(), block.size());
            if (n < 0) {
                break;
            }
            filler += static_cast<size_t>(n);
        }
        out_reader = std::move(p.read);
        give(1, std::move(p.write));
        break;
    }
    }

    Fd err_reader;
    switch (c.err) {
    case Err::pipe:
        err_reader = capture(2);
        break;
    case Err::dev_full:
        give(2, open_file("/dev/full", O_WRONLY));
        break;
    }

    const pid_t pid = spawn(HELLO_PROGRAM, options);
    child_side.clear();  // so the readers see end of file when hello exits

    std::vector<int> readers;
    for (const Fd* fd : {&out_reader, &err_reader}) {
        if (fd->get() >= 0) {
            readers.push_back(fd->get());
        }
    }
    // A full pipe must stay full until hello has exited: reading makes room.
    // Otherwise read first, so that hello never blocks on a full pipe.
    const bool wait_first = c.out == Out::full_nonblocking_pipe;
    Observed observed;
    if (wait_first) {
        observed.ending = wait_for(pid);
    }
    const auto data = read_until_closed(readers);
    if (!wait_first) {
        observed.ending = wait_for(pid);
    }
    size_t next = 0;
    if (out_reader.get() >= 0) {
        const std::string& out = data[next++];
        observed.out = out.substr(std::min(filler, out.size()));
    }
    if (err_reader.get() >= 0) {
        observed.err = data[next];
    }
    if (!out_file.empty()) {
        observed.out = contents(out_file);
    }
    return observed;
}

class HelloBehaviour : public ::testing::TestWithParam<Case> {
protected:
    // Ignored here, so a child inherits "ignored" unless reset to default.
    static void SetUpTestSuite()
    {
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
    }
};

TEST_P(HelloBehaviour, WritesExactlyWhatIsExpected)
{
    const Case& c = GetParam();
    const Observed observed = run(c);
    EXPECT_EQ(observed.ending, c.expected_ending);
    EXPECT_EQ(observed.out, c.expected_out);
    EXPECT_EQ(observed.err, c.expected_err);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelloBehaviour, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

// Many runs at once share nothing: each must write its own 12 bytes and exit 0.
TEST(HelloConcurrency, SixtyFourRunsAtOnceAreEachExact)
{
    constexpr int rounds = 4;
    constexpr int runs = 64;
    Options options;
    options.environment = environment_without_sanitizer_options();
    for (int round = 0; round < rounds; ++round) {
        struct Running {
            pid_t pid;
            Fd out;
            Fd err;
        };
        std::vector<Running> running;
        for (int i = 0; i < runs; ++i) {
            Pipe out = make_pipe();
            Pipe err = make_pipe();
            options.standard_fds = {-1, out.write.get(), err.write.get()};
            running.push_back(
                {spawn(HELLO_PROGRAM, options), std::move(out.read), std::move(err.read)});
        }
        for (auto& r : running) {
            const auto data = read_until_closed({r.out.get(), r.err.get()});
            EXPECT_EQ(wait_for(r.pid), Ending::exit(0));
            EXPECT_EQ(data[0], greeting);
            EXPECT_EQ(data[1], "");
        }
    }
}

}  // namespace

// Runs the built hello under controlled descriptors, signals, limits and
// environment, and compares stdout bytes, stderr bytes and how it ended.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

using namespace child_process;

const std::string greeting = "hello world\n";

const std::string& hello_program()
{
    static const std::string path = test_path("HELLO_PROGRAM");
    return path;
}

// Makes one of hello's standard streams, with any file in `directory`.
using Setup = std::function<Stream(const std::string& directory)>;
Setup plain(Stream (*make)())
{
    return [make](const std::string&) { return make(); };
}
Setup dev_full()
{
    return [](const std::string&) { return device("/dev/full"); };
}

struct Case {
    const char* name;
    Setup in = plain(dev_null);
    Setup out = plain(pipe_capture);
    Setup err = plain(pipe_capture);
    std::vector<std::string> arguments = {};
    bool empty_environment = false;
    std::vector<std::string> extra_environment = {};
    // Ignored in the child; the other one of SIGPIPE and SIGXFSZ is at its default.
    std::vector<int> ignored_signals = {};
    std::vector<Limit> limits = {};
    std::optional<int> descriptors_left_free = {};
    // The sanitizer runtime probes memory through a pipe. Without two free
    // descriptors, GCC 14's runtime reports dynamic-type errors that are not
    // there (before and after hello's line, so these cases need a packet-mode
    // stderr to tell the reports' writes from hello's); GCC 16's stops the
    // process at once (the case is then skipped: a limit of the runtime,
    // which the README states).
    bool scarce_descriptors = false;

    std::string expected_out = greeting;
    std::string expected_err = "";
    Ending expected_ending = Ending::exit(0);
};

// Test names already say which case it is; keep gtest from dumping bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

std::string write_error(const char* reason)
{
    return std::string("hello: write error: ") + reason + "\n";
}

const Case cases[] = {
    {.name = "no_arguments"},
    {.name = "arguments_are_ignored",
     .arguments = {"--help", "-", "", "--version", "world", std::string(100'000, 'x'),
                   "\xff\xfe\x80 not UTF-8", "-h"}},
    {.name = "stdin_closed", .in = plain(closed)},
    {.name = "stdin_pipe_with_data", .in = [](auto&) { return pipe_with_data("some input\n"); }},
    {.name = "stdin_terminal", .in = plain(terminal_input)},
    {.name = "stdout_regular_file", .out = file_capture},
    {.name = "stdout_terminal", .out = plain(terminal_capture)},
    {.name = "empty_environment", .empty_environment = true},
    {.name = "c_locale", .extra_environment = {"LC_ALL=C"}},
    {.name = "turkish_locale", .extra_environment = {"LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8"}},
    {.name = "japanese_euc_locale", .extra_environment = {"LANG=ja_JP.eucJP"}},
    {.name = "stdout_closed",
     .out = plain(closed),
     .ignored_signals = {SIGPIPE},
     .expected_out = "",
     .expected_err = write_error("Bad file descriptor"),
     .expected_ending = Ending::exit(1)},
    {.name = "stdout_read_only",
     .out = read_only_file,
     .ignored_signals = {SIGPIPE},
     .expected_out = "",
     .expected_err = write_error("Bad file descriptor"),
     .expected_ending = Ending::exit(1)},
    {.name = "stdout_dev_full",
     .out = dev_full(),
     .ignored_signals = {SIGPIPE},
     .expected_out = "",
     .expected_err = write_error("No space left on device"),
     .expected_ending = Ending::exit(1)},
    {.name = "reader_gone_sigpipe_ignored",
     .out = plain(pipe_reader_gone),
     .ignored_signals = {SIGPIPE},
     .expected_out = "",
     .expected_err = write_error("Broken pipe"),
     .expected_ending = Ending::exit(1)},
    {.name = "full_nonblocking_pipe",
     .out = plain(full_nonblocking_pipe),
     .ignored_signals = {SIGPIPE},
     .expected_out = "",
     .expected_err = write_error("Resource temporarily unavailable"),
     .expected_ending = Ending::exit(1)},
    {.name = "file_size_limit_sigxfsz_ignored",
     .out = file_capture,
     .ignored_signals = {SIGXFSZ},
     .limits = {{RLIMIT_FSIZE, 0}},
     .expected_out = "",
     .expected_err = write_error("File too large"),
     .expected_ending = Ending::exit(1)},
    {.name = "reader_gone_sigpipe_default",
     .out = plain(pipe_reader_gone),
     .expected_out = "",
     .expected_ending = Ending::signal(SIGPIPE)},
    // Standard error failing too: the status stays 1, unless the failure
    // raises a signal whose action is the default.
    {.name = "stdout_and_stderr_fail",
     .out = dev_full(),
     .err = dev_full(),
     .ignored_signals = {SIGPIPE},
     .expected_out = "",
     .expected_err = "",  // it went to /dev/full
     .expected_ending = Ending::exit(1)},
    {.name = "stderr_reader_gone_sigpipe_default",
     .out = dev_full(),
     .err = plain(pipe_reader_gone),
     .expected_out = "",
     .expected_err = "",
     .expected_ending = Ending::signal(SIGPIPE)},
    // The line is one write, so that it stays whole when many processes share
    // standard error: on a packet-mode pipe, every write arrives on its own.
    {.name = "error_line_is_one_write",
     .out = dev_full(),
     .err = plain(packet_pipe_capture),
     .ignored_signals = {SIGPIPE},
     .expected_out = "",
     .expected_err = write_error("No space left on device"),
     .expected_ending = Ending::exit(1)},
    // Scarce descriptors: the sanitizer runtime's own calls fail with EMFILE
    // then, and the reason given must still be the write's, in one write of
    // its own among the runtime's reports.
    {.name = "descriptor_limit_of_four",
     .out = dev_full(),
     .err = plain(packet_pipe_capture),
     .ignored_signals = {SIGPIPE},
     .limits = {{RLIMIT_NOFILE, 4}},
     .scarce_descriptors = true,
     .expected_out = "",
     .expected_err = write_error("No space left on device"),
     .expected_ending = Ending::exit(1)},
    {.name = "one_descriptor_left_free",
     .out = dev_full(),
     .err = plain(packet_pipe_capture),
     .ignored_signals = {SIGPIPE},
     .limits = {{RLIMIT_NOFILE, 32}},
     .descriptors_left_free = 1,
     .scarce_descriptors = true,
     .expected_out = "",
     .expected_err = write_error("No space left on device"),
     .expected_ending = Ending::exit(1)},
};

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

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Options options_for(const Case& c)
{
    Options options;
    options.arguments = c.arguments;
    if (!c.empty_environment) {
        options.environment = environment_without_sanitizer_options();
        options.environment.insert(options.environment.end(), c.extra_environment.begin(),
                                   c.extra_environment.end());
    }
    options.ignored_signals = c.ignored_signals;
    for (const int number : {SIGPIPE, SIGXFSZ}) {
        if (std::find(c.ignored_signals.begin(), c.ignored_signals.end(), number) ==
            c.ignored_signals.end()) {
            options.default_signals.push_back(number);
        }
    }
    options.limits = c.limits;
    options.descriptors_left_free = c.descriptors_left_free;
    return options;
}

std::string stream(const Captured& captured, const std::string& name)
{
    const auto it = captured.streams.find(name);
    return it == captured.streams.end() ? "" : it->second;
}

// stderr's writes other than hello's line, joined, without UBSan's three-line
// reports of objects with an "invalid vptr".
std::string without_false_dynamic_type_reports(const std::string& err)
{
    static const std::regex report(
        "/[^\\s:]+:[0-9]+:[0-9]+: runtime error: "
        "(member call on|member access within|cast to virtual base of|downcast of) "
        "address 0x[0-9a-f]+ which does not point to an object of type '[^'\\n]+'\\n"
        "0x[0-9a-f]+: note: object has invalid vptr\\n"
        "<memory cannot be printed>\\n");
    return std::regex_replace(err, report, "");
}

class HelloBehaviour : public ::testing::TestWithParam<Case> {};

TEST_P(HelloBehaviour, WritesExactlyWhatIsExpected)
{
    const Case& c = GetParam();
    const ScratchDirectory scratch;
    const Captured captured = run(hello_program(), options_for(c), c.in(scratch.path()),
                                  c.out(scratch.path()), c.err(scratch.path()));
    ASSERT_NE(captured.ending, Ending{Ending::timed_out}) << c.name << " timed out";
    const std::string err = stream(captured, "stderr");
    if (c.scarce_descriptors && err.find("CHECK failed") != std::string::npos &&
        err.find("pipe(fds)") != std::string::npos) {
        GTEST_SKIP() << "this sanitizer runtime cannot run without two free descriptors: " << err;
    }
    EXPECT_EQ(captured.ending, c.expected_ending);
    EXPECT_EQ(stream(captured, "stdout"), c.expected_out);
    const auto writes = captured.writes.find("stderr");
    if (writes == captured.writes.end()) {
        ASSERT_FALSE(c.scarce_descriptors) << "only a packet-mode stderr tells the runtime's "
                                              "reports from hello's line";
        EXPECT_EQ(err, c.expected_err);
        return;
    }
    // The expected line is one write of its own; any other write is part of a
    // false report when descriptors are scarce, and there is none otherwise.
    std::vector<std::string> others = writes->second;
    if (!c.expected_err.empty()) {
        const auto line = std::find(others.begin(), others.end(), c.expected_err);
        EXPECT_TRUE(line != others.end()) << "no write to stderr is the whole line; its writes: "
                                          << ::testing::PrintToString(others);
        if (line != others.end()) {
            others.erase(line);
        }
    }
    std::string rest;
    for (const std::string& write : others) {
        rest += write;
    }
    EXPECT_EQ(c.scarce_descriptors ? without_false_dynamic_type_reports(rest) : rest, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HelloBehaviour, ::testing::ValuesIn(cases),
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
        std::vector<std::future<Captured>> running;
        for (int i = 0; i < runs; ++i) {
            running.push_back(std::async(std::launch::async, [&options] {
                return run(hello_program(), options, closed(), pipe_capture(), pipe_capture());
            }));
        }
        for (auto& r : running) {
            const Captured captured = r.get();
            EXPECT_EQ(captured.ending, Ending::exit(0));
            EXPECT_EQ(stream(captured, "stdout"), greeting);
            EXPECT_EQ(stream(captured, "stderr"), "");
        }
    }
}

// Many failing runs share one standard error: each error line arrives whole.
TEST(HelloConcurrency, TwoHundredWriteErrorsOnOneStderrStayWhole)
{
    constexpr int runs = 200;
    Options options;
    options.environment = environment_without_sanitizer_options();
    options.ignored_signals = {SIGPIPE};
    Pipe shared = make_pipe();
    const Fd full = open_file("/dev/full", O_WRONLY);
    std::vector<Child> children;
    for (int i = 0; i < runs; ++i) {
        children.emplace_back(hello_program(), options,
                              std::array<int, 3>{-1, full.get(), shared.write.get()});
    }
    shared.write.reset();
    std::vector<std::string> data;
    ASSERT_TRUE(read_until_closed({shared.read.get()}, data, children.back().deadline()));
    for (Child& child : children) {
        EXPECT_EQ(child.wait(), Ending::exit(1));
    }
    const std::string line = write_error("No space left on device");
    size_t whole = 0;
    std::string rest = data[0];
    for (size_t at = 0; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) {
        EXPECT_EQ(rest.substr(0, at + 1), line);
        whole += rest.substr(0, at + 1) == line ? 1 : 0;
    }
    EXPECT_EQ(rest, "");
    EXPECT_EQ(whole, static_cast<size_t>(runs));
}

}  // namespace

// Runs small programs built with the build's own flags and checks that each
// sanitizer reacts to a real fault as the build promises.

#include <gtest/gtest.h>

#include <string>

#include "child_process.hpp"

namespace {

using namespace child_process;

struct Probe {
    const char* name;
    const char* report;        // must appear on stderr
    bool stops;                // ends with a non-zero status before "survived"
    const char* expected_out;  // checked when the probe carries on
};

void PrintTo(const Probe& probe, std::ostream* out)
{
    *out << probe.name;
}

class SanitizerProbe : public ::testing::TestWithParam<Probe> {};

TEST_P(SanitizerProbe, ReactsAsBuilt)
{
    const Probe& probe = GetParam();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Options options;
    options.environment = environment_without_sanitizer_options();
    options.standard_fds = {-1, out.write.get(), err.write.get()};
    const pid_t pid = spawn(std::string(PROBE_DIRECTORY) + "/probe_" + probe.name, options);
    out.write.reset();
    err.write.reset();
    const auto data = read_until_closed({out.read.get(), err.read.get()});
    const Ending ending = wait_for(pid);

    EXPECT_NE(data[1].find(probe.report), std::string::npos) << "stderr:\n" << data[1];
    if (probe.stops) {
        EXPECT_FALSE(ending.signalled) << ending;
        EXPECT_NE(ending.value, 0);
        EXPECT_EQ(data[0].find("survived"), std::string::npos) << data[0];
    } else {
        EXPECT_EQ(ending, Ending::exit(0));
        EXPECT_EQ(data[0], probe.expected_out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SanitizerProbe,
    ::testing::Values(
        Probe{"heap_buffer_overflow", "ERROR: AddressSanitizer: heap-buffer-overflow", true, ""},
        Probe{"stack_buffer_overflow", "ERROR: AddressSanitizer: stack-buffer-overflow", true, ""},
        Probe{"signed_overflow", "runtime error: signed integer overflow", false, "continued 1\n"}),
    [](const ::testing::TestParamInfo<Probe>& info) { return std::string(info.param.name); });

}  // namespace

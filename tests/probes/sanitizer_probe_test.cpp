// Runs small programs built with the build's own flags and checks that each
// sanitizer reacts to a real fault as the build promises.

#include <gtest/gtest.h>

#include <string>

#include "child_process.hpp"

namespace {

using namespace child_process;

struct Probe {
    const char* name;      // the test's name
    const char* program;   // in the probe directory, without its probe_ prefix
    const char* argument;  // passed to the program, if any
    const char* report;    // must appear on stderr
    // Ends with a non-zero status without getting to "continued"; otherwise
    // it carries on, prints "continued ARGUMENT" and exits 0.
    bool stops;
};

void PrintTo(const Probe& probe, std::ostream* out)
{
    *out << probe.name;
}

constexpr const char* ubsan = "ubsan_kinds";

const Probe probes[] = {
    {"heap_buffer_overflow", "heap_buffer_overflow", nullptr,
     "ERROR: AddressSanitizer: heap-buffer-overflow", true},
    {"stack_buffer_overflow", "stack_buffer_overflow", nullptr,
     "ERROR: AddressSanitizer: stack-buffer-overflow", true},
    // One for each kind of check the runtime handles for this build.
    {"ubsan_misaligned", ubsan, "misaligned", "runtime error: load of misaligned address", false},
    {"ubsan_null_reference", ubsan, "null_reference",
     "runtime error: reference binding to null pointer", false},
    {"ubsan_add_overflow", ubsan, "add_overflow",
     "runtime error: signed integer overflow: 2147483647 + 1", false},
    {"ubsan_sub_overflow", ubsan, "sub_overflow",
     "runtime error: signed integer overflow: -2147483648 - 1", false},
    {"ubsan_mul_overflow", ubsan, "mul_overflow",
     "runtime error: signed integer overflow: 2147483647 * 2", false},
    {"ubsan_division_by_zero", ubsan, "division_by_zero", "runtime error: division by zero", false},
    {"ubsan_division_overflow", ubsan, "division_overflow",
     "runtime error: division of -2147483648 by -1 cannot be represented", false},
    {"ubsan_pointer_overflow", ubsan, "pointer_overflow",
     "runtime error: pointer index expression with base", false},
    {"ubsan_out_of_bounds", ubsan, "out_of_bounds",
     "runtime error: index 4 out of bounds for type 'int [4]'", false},
    {"ubsan_shift", ubsan, "shift", "runtime error: shift exponent 40 is too large", false},
    {"ubsan_invalid_bool", ubsan, "invalid_bool",
     "runtime error: load of value 2, which is not a valid value for type 'bool'", false},
    {"ubsan_invalid_enum", ubsan, "invalid_enum",
     "runtime error: load of value 5, which is not a valid value for type", false},
    {"ubsan_invalid_builtin", ubsan, "invalid_builtin", "runtime error: passing zero to ", false},
    {"ubsan_nonnull_argument", ubsan, "nonnull_argument",
     "runtime error: null pointer passed as argument 1, which is declared to never be null", false},
    // Not recoverable by its nature: the report is what counts.
    {"ubsan_unreachable", ubsan, "unreachable",
     "runtime error: execution reached an unreachable program point", true},
    {"ubsan_dynamic_type", ubsan, "dynamic_type",
     "which does not point to an object of type 'Derived'", false},
};

class SanitizerProbe : public ::testing::TestWithParam<Probe> {};

TEST_P(SanitizerProbe, ReactsAsBuilt)
{
    const Probe& probe = GetParam();
    Options options;
    options.environment = environment_without_sanitizer_options();
    if (probe.argument != nullptr) {
        options.arguments = {probe.argument};
    }
    const Captured captured = run(test_path("PROBE_DIRECTORY") + "/probe_" + probe.program, options,
                                  closed(), pipe_capture(), pipe_capture());
    const std::string& out = captured.streams.at("stdout");
    const std::string& err = captured.streams.at("stderr");

    ASSERT_NE(captured.ending, Ending{Ending::timed_out}) << probe.name << " timed out";
    EXPECT_NE(err.find(probe.report), std::string::npos) << "stderr:\n" << err;
    if (probe.stops) {
        EXPECT_EQ(captured.ending.kind, Ending::exited) << captured.ending;
        EXPECT_NE(captured.ending.value, 0);
        EXPECT_EQ(out.find("continued"), std::string::npos) << out;
    } else {
        EXPECT_EQ(captured.ending, Ending::exit(0));
        const std::string expected =
            probe.argument != nullptr ? std::string("continued ") + probe.argument : "continued";
        EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, SanitizerProbe, ::testing::ValuesIn(probes),
                         [](const ::testing::TestParamInfo<Probe>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

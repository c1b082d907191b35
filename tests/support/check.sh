# shellcheck shell=bash
# Shared by the check scripts (sourced): how a check fails.

# Ends the check as failed: shows what it kept of the command under test
# (the file $fail_log names, once it exists), then says FAIL, with the case
# when $case names one, and why.
fail() {
    if [[ -n ${fail_log-} && -e $fail_log ]]; then cat "$fail_log"; fi
    echo "FAIL${case:+ $case}: $*"
    exit 1
}

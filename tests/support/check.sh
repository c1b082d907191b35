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

# Prints the preset of the newest accepted GCC installed here (gcc-N), as
# the manifest of checkout $1 accepts them; nothing where there is none.
newest_installed_preset() {
    local n found=""
    # shellcheck source=script/lib/manifest.sh
    . "$1/script/lib/manifest.sh"
    for n in $(manifest gcc); do
        if command -v "g++-$n" >/dev/null; then found=gcc-$n; fi
    done
    printf '%s\n' "$found"
}

# Prints a script that defines the functions named and calls the first
# with its own arguments: for a part of a check that runs in a shell of its
# own (in a namespace of its own, as another user, in the toolchain root),
# written as functions of the check so that it is read with the rest:
#   unshare --mount -- bash -c "$(as_script scenario)" scenario ARGUMENT...
as_script() {
    declare -f "$@"
    # shellcheck disable=SC2016 # the script expands its own arguments
    printf '%s "$@"\n' "$1"
}

# A check that is stopped (at its deadline, or interrupted) ends through its
# EXIT trap all the same, which removes what it made.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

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

# The head of a check with cases, given its arguments (SOURCE_DIR CASE, or
# --list): with --list, prints the check's $cases one a line and ends; a
# CASE that is none of them ends it with status 2.
# shellcheck disable=SC2154 # the check sets its cases before
check_cases() {
    if [[ ${1-} == --list ]]; then
        printf '%s\n' "${cases[@]}"
        exit 0
    fi
    [[ " ${cases[*]} " == *" $2 "* ]] || { echo "unknown case '$2'" >&2; exit 2; }
}

# Skips the check (status 77) unless it runs on a Debian 12 system that
# builds in a toolchain root there is, outside it (script/lib/toolchain-root.sh
# sourced first).
needs_toolchain_root_outside() {
    # shellcheck disable=SC2154 # toolchain-root.sh sets them
    if inside_toolchain_root || ! uses_toolchain_root || [[ ! -e $toolchain_root$toolchain_root_marker ]]; then
        echo "skip: needs a Debian 12 system with a toolchain root, outside it"
        exit 77
    fi
}

# A check that is stopped (at its deadline, or interrupted) ends through its
# EXIT trap all the same, which removes what it made.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

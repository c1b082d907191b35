# shellcheck shell=bash
# Shared by the commands and the set-up: the paths they use, each resolved
# and checked once by the commands' library (commands/paths.py says the
# rules), before anything is made, mounted or written there. Each prints the
# path resolved, with no symlink in it; or, with status 1, why not, as what
# the path does ("is reached through /tmp/x, which nobody owns").

# The commands' library (commands/__main__.py lists its verbs), on the
# system's own Python, isolated from the caller's Python settings.
# shellcheck source=script/lib/manifest.sh
. "${BASH_SOURCE[0]%/*}/manifest.sh"
commands_library_command=(/usr/bin/python3 -I -S -B "$hello_checkout_dir/commands")
commands_library() { "${commands_library_command[@]}" "$@"; }

# True when the commands' library can run here (a pristine system has no
# Python before the set-up).
commands_library_ready() { [[ -x /usr/bin/python3 ]]; }

# Where build symlink $1 leads, with the toolchain root at $2: a place the
# commands may build in and bind into the root, that nobody else can change.
build_link_place() { commands_library place build-link "$1" ${2:+"$2"}; }

# TMPDIR $1: absolute, reached through nobody else's symlink or directory,
# sticky where others may write it; with the toolchain root at $2, neither
# the system's own directories nor in or over the root.
tmpdir_place() { commands_library place tmpdir "$1" ${2:+"$2"}; }

# Moves to the checkout, resolved; fails, saying why, when another user could
# change the way to it (a directory of theirs, a symlink of theirs, a '..').
# With "build" ($1), to build in ("look" otherwise), its build directory is
# checked too, and refused, saying why, where the commands must not build
# (commands/tree.py), and hello_lock_file names its lock (open_lock).
# Before the set-up has installed Python there is nothing to check it with:
# the caller calls this again after.
enter_checkout() {
    local checkout status=0 lines
    commands_library_ready || return 0
    local to=()
    [[ $1 != build ]] || to=(build)
    checkout=$(commands_library checkout "$PWD" "${to[@]}") || status=$?
    case $status in
    0) ;;
    3)
        echo "${command_name:+$command_name: }$checkout" >&2
        return 1
        ;;
    *)
        echo "${command_name:+$command_name: }the checkout $(printf '%q' "$PWD") $checkout; nothing was set up, built or mounted: move it where only you (and root) can change the way to it" >&2
        return 1
        ;;
    esac
    mapfile -t lines <<<"$checkout"
    # shellcheck disable=SC2034 # (read by open_lock)
    hello_lock_file=${lines[1]}
    cd "${lines[0]}" || return 1
}

# Checks TMPDIR, when set (failing, saying why), and sets it to the directory it resolves to, so
# that every temporary goes there and never through a link; with $1 (the
# toolchain root), it must not cover the root's own files either, when seen
# inside at its own path.
check_tmpdir() {
    local resolved where=""
    [[ -n ${TMPDIR-} ]] || return 0
    [[ -z ${1-} ]] || where=" while building in the toolchain root"
    resolved=$(tmpdir_place "$TMPDIR" "${1-}") || {
        echo "${command_name:+$command_name: }TMPDIR=$(printf '%q' "$TMPDIR") cannot be used$where: it $resolved; use /tmp, /var/tmp or a directory of your own" >&2
        return 1
    }
    export TMPDIR=$resolved
}

# shellcheck shell=bash
# Shared by the commands, the set-up and the fresh-machine test: how they
# stop with a message, and their usage text.

# What their messages start with: the calling script's path in the checkout
# (script/test, script/run), unless it set command_name before sourcing this
# (the set-up names itself "bootstrap", script/run's build half "script/run").
if [[ -z ${command_name-} ]]; then
    command_name=$(readlink -f "${BASH_SOURCE[-1]}")
    command_name=${command_name#"$(readlink -f "$(dirname "${BASH_SOURCE[0]}")/../..")/"}
fi

# Stops, saying why on standard error.
die() {
    echo "$command_name: $*" >&2
    exit 1
}

# Stops on a mistake in the arguments: said as die says it, with exit
# status 2.
usage_error() {
    echo "$command_name: $*" >&2
    exit 2
}

# Prints the calling script's usage: its comment lines from "# usage:" to the
# first line that is no comment.
usage() { sed -n '/^# usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; }

# The commands build with the caller's umask, but never one that lets group
# or others write what they make: a build directory or tree that others may
# write is one where they could plant what root then follows. (The caller's
# own umask is kept in caller_umask, for what runs as the caller's.)
caller_umask=$(umask)
umask "$(printf '%04o' $((8#$caller_umask | 8#022)))"

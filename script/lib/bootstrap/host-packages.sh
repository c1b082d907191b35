# shellcheck shell=bash
# shellcheck disable=SC2154 # (as_root, toolchain_root, command_name: script/bootstrap's)
# Installing this system's own packages with apt, as root.
# Needs $as_root (empty for root, or sudo -n).

# How long another package manager may hold apt's locks before the set-up
# gives up (apt says that it waits for dpkg's; the lists lock is waited for
# here).
readonly lock_wait_seconds=300

# apt-get as root, without questions, waiting for another package manager to
# let go of dpkg's lock. DEBIAN_FRONTEND goes through sudo by env.
apt_get() {
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout="$lock_wait_seconds" "$@"
}

# Says that the disk is full, when the file system that holds $1 has next to
# no space left, after a step failed; $2 says what happens next.
check_disk_space() {
    local full
    full=$(disk_full_message "$1")
    [[ -z $full ]] || die "$full; free some space and run the set-up again${2:+; $2}"
}

# Refreshes the package lists of the sources configured ($1: where those
# lists are, /var/lib/apt/lists by default, and after it a command prefix that
# runs apt-get there, apt_get by default), failing with apt's own error lines
# when any source cannot be fetched: apt-get update alone exits 0 with the
# archive unreachable, and everything after it would blame a missing package
# instead. apt does not wait for the lists lock as it does for dpkg's: this
# waits for it, up to the same bound.
refresh_lists() {
    local errors waited=0 lists_directory=${1:-/var/lib/apt/lists}
    if (($# > 1)); then shift; else set -- apt_get; fi
    say "refreshing the package lists"
    while ! errors=$("$@" update --error-on=any 2>&1 >/dev/null); do
        if [[ $errors == *"Could not get lock"*lists/lock* ]] && ((waited < lock_wait_seconds)); then
            ((waited > 0)) || say "another package manager holds the package lists' lock; waiting up to $lock_wait_seconds s"
            sleep 5
            waited=$((waited + 5))
            continue
        fi
        printf '%s\n' "$errors"
        check_disk_space "$lists_directory"
        # (Or where apt writes its caches, beside the lists.)
        if [[ $errors == *"No space left on device"* ]]; then
            die "the disk is full (\"No space left on device\" above; $(df -h --output=target,avail "${lists_directory%/lib/apt/lists}/cache/apt" | tail -n 1 | awk '{ print $2 " left on " $1 }')); free some space and run the set-up again"
        fi
        die "apt-get update failed (its own error lines above): is the archive or the network unreachable?"
    done
}

# The names of the packages that the set-up installed on this system, one a
# line, in the order installed, each once: what undoing the set-up removes
# (apt-get remove, then apt-get autoremove for what apt brought in with them).
# It is kept in the set-up's own directory, beside the toolchain root.
readonly installed_record=${toolchain_root%/*}/installed-packages

# True when dpkg has package $1 installed.
dpkg_installed() {
    dpkg-query -W -f '${db:Status-Abbrev}\n' "$1" 2>/dev/null | grep -q '^ii '
}

# Adds the package names given to the record, those not in it yet: as root,
# by the commands' library, under the lock of the set-up's directory (so
# that two set-ups at once keep each other's names), as a new file renamed
# into place, 0644 whatever the umask.
record_installed() {
    (($#)) || return 0
    as_root_library record "$installed_record" "$command_name" "$@" ||
        die "could not record the packages installed ($*) in $installed_record"
}

# Installs the packages named from this system's own suites (after "-t
# SUITE", from that suite), and records those that were not installed
# before, even when apt fails after installing some of them.
install_host_packages() {
    local options=() new=() installed=() name status=0
    if [[ ${1-} == -t ]]; then
        options=("$1" "$2")
        shift 2
    fi
    for name; do dpkg_installed "$name" || new+=("$name"); done
    apt_get install --no-install-recommends "${options[@]}" "$@" || status=$?
    for name in "${new[@]}"; do
        if dpkg_installed "$name"; then installed+=("$name"); fi
    done
    record_installed "${installed[@]}"
    ((status == 0)) || {
        check_disk_space /var/cache/apt/archives
        die "installing $* failed (apt's error lines above)"
    }
}

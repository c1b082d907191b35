# shellcheck shell=bash
# Shared by the set-up, script/run and script/test: the toolchain root.
#
# Debian 12 has no GCC with <format>. Rather than mixing Debian 13 packages
# into the system, the set-up keeps the compilers and build tools in a
# Debian 13 root of their own, in one place. The build runs inside it; the
# hello it makes takes its loader and libraries from the root by their path
# on the host, so it runs on the host as it is.

# shellcheck source=script/lib/manifest.sh
. "${BASH_SOURCE[0]%/*}/manifest.sh"
# shellcheck source=script/lib/paths.sh
. "${BASH_SOURCE[0]%/*}/paths.sh"

# The release the root is made from (its suite) and where it is, from
# toolchain.manifest; toolchain_release names it in messages ("Debian 13").
read -r toolchain_suite toolchain_root <<<"$(manifest root)"
read -r toolchain_release toolchain_from _ <<<"$(manifest_release "$toolchain_suite")"
# Never a relative or empty path: the set-up removes and renames beside it.
[[ $toolchain_root == /?* && $toolchain_release == [0-9]* && $toolchain_from == system ]] || {
    echo "$hello_manifest_file: no root line naming an absolute path and a release with a version that has compilers of its own" >&2
    return 1
}
readonly toolchain_suite toolchain_root toolchain_release="Debian $toolchain_release"
unset toolchain_from
# Written into the root when it is made: its path on the host. It tells a
# command that it already runs inside, and the build where the root is.
toolchain_root_marker=$(manifest marker)
readonly toolchain_root_marker
# What an earlier set-up added to a Debian 12 system to take the compilers
# from Debian 13 into the system itself.
readonly mixed_apt_list=/etc/apt/sources.list.d/hello-debian13.sources

inside_toolchain_root() { [[ -e $toolchain_root_marker ]]; }

# True on a Debian 12 system that an earlier set-up moved to Debian 13's C
# library and compilers: it is left as it is.
host_is_mixed() { [[ -e $mixed_apt_list ]]; }

# True when this system builds in the toolchain root: a Debian release whose
# compilers toolchain.manifest says come from the root (Debian 12), not
# already inside the root, not mixed by an earlier set-up, and without an
# accepted GCC of its own (one installed by other means is used as it is).
uses_toolchain_root() {
    inside_toolchain_root && return 1
    host_is_mixed && return 1
    local system version from
    # shellcheck source=/dev/null
    system=$([[ -r /etc/os-release ]] && . /etc/os-release && echo "${ID-}:${VERSION_ID-}")
    [[ $system == debian:?* ]] || return 1
    while read -r _ version from _; do
        [[ $version == "${system#debian:}" && $from == root ]] || continue
        [[ -d $toolchain_root ]] && return 0
        if has_accepted_gcc; then return 1; fi
        return 0
    done < <(manifest release)
    return 1
}

# Runs a command that looks at the root: as root while the set-up changes
# the root (root_closed=1), when the root's directory is open to root alone;
# as this user otherwise.
root_closed=0
root_look() {
    # shellcheck disable=SC2154 # (the set-up's, set where root_closed is)
    if ((root_closed && EUID)); then ${as_root[@]+"${as_root[@]}"} "$@"; else "$@"; fi
}

# True when the root's package lists offer package $1.
offered_in_root() {
    root_look grep -rqxF --include='*_Packages' "Package: $1" "$toolchain_root/var/lib/apt/lists" 2>/dev/null
}

# True when g++-N exists, runs, and finds both sanitizer runtimes the build
# links.
gcc_ready() {
    local cxx="g++-$1" lib path
    command -v "$cxx" >/dev/null || return 1
    for lib in libasan.so.8 libubsan.so.1; do
        path=$("$cxx" -print-file-name="$lib" 2>/dev/null) || return 1
        [[ $path == /* && -e $path ]] || return 1
    done
}

# True when an accepted GCC is ready here.
has_accepted_gcc() {
    local n
    for n in $(manifest gcc); do
        gcc_ready "$n" && return 0
    done
    return 1
}

# Runs a command in the toolchain root, from the current directory, with
# standard input, output, error, arguments, environment and exit status
# passed through. The checkout, /tmp (and $TMPDIR) are the host's; the root is
# also seen at its own path, where the programs built in it find their loader.
# Root enters with chroot in a private mount and PID namespace (it keeps
# every privilege the tests use), through an overlay whose changes stay in
# memory; any other user enters with bubblewrap, read-only. Every path bound
# in is checked first, and nothing is mounted when one is refused; the binds
# are made from the directories held since (commands/enter.py). The run ends
# with its caller, and whatever it started with it. With toolchain_home set
# (script/shell sets it to the caller's HOME, checked), that directory is
# seen inside at its path too.
toolchain_home=""
enter_toolchain_root() {
    local tmp build home_option=()
    [[ -e $toolchain_root$toolchain_root_marker ]] ||
        { echo "$toolchain_root is not a complete toolchain root; run script/bootstrap" >&2; return 1; }
    tmp=$(toolchain_tmp) && build=$(build_elsewhere) || return 1
    if ((EUID == 0)); then root_mount_namespace_works || return 1; else toolchain_userns_works || return 1; fi
    [[ -z $toolchain_home ]] || home_option=(--home "$toolchain_home")
    commands_library enter ${home_option[@]+"${home_option[@]}"} "$toolchain_root" "$tmp" "$build" "$@"
}

# Runs a command as root in the toolchain root itself, to change it (apt,
# dpkg): from /, with the system's /dev, /sys and /tmp and nothing of the
# caller's bound in (commands/enter.py).
change_toolchain_root() {
    ((EUID == 0)) || { echo "only root changes the toolchain root" >&2; return 1; }
    root_mount_namespace_works || return 1
    commands_library change "$toolchain_root" "$@"
}

root_mount_namespace_works() {
    unshare --mount --propagation private true 2>/dev/null && return 0
    echo "entering the toolchain root needs a private mount namespace, and that needs / to be a mount point, which it is not here (a chroot?): run where / is a mount point (a container, or after mount --bind / / in a mount namespace of its own)" >&2
    return 1
}

# Where the checkout's build directory is, when it is a symlink to a
# directory outside the checkout and /tmp (another disk, say): it is seen
# inside at the same path. Fails, saying why, for a place that must not be
# bound there (build_link_place).
build_elsewhere() {
    local build
    [[ -L build && -d build ]] || return 0
    build=$(build_link_place "$PWD/build" "$toolchain_root") || {
        echo "${command_name:+$command_name: }$PWD/build is a symlink to $(readlink build), which $build; point it at a directory of your own" >&2
        return 1
    }
    case $build/ in
    "$PWD"/* | /tmp/*) ;;
    *) echo "$build" ;;
    esac
}

# The temporary directory the commands inside use: $TMPDIR, resolved, or
# /tmp. Fails, saying why, for a TMPDIR that is no directory, that another
# user could replace or reach into, or that would cover the root's own
# system when seen inside at its path: the directories the system lives in,
# and the toolchain root. /var/tmp, /dev/shm, /run/user and the like are the
# users'.
toolchain_tmp() {
    [[ -n ${TMPDIR-} ]] || { echo /tmp; return; }
    check_tmpdir "$toolchain_root" && echo "$TMPDIR"
}

# bubblewrap needs user namespaces when not run by root.
toolchain_userns_works() {
    command -v bwrap >/dev/null ||
        { echo "entering the toolchain root needs bubblewrap (bwrap); run script/bootstrap" >&2; return 1; }
    bwrap --ro-bind / / true 2>/dev/null && return 0
    local cause="" setting
    # Which switch keeps them off depends on the kernel: name the ones it has.
    for setting in user.max_user_namespaces kernel.unprivileged_userns_clone kernel.apparmor_restrict_unprivileged_userns; do
        local file=/proc/sys/${setting//.//} value
        [[ -r $file ]] || continue
        value=$(<"$file")
        case $setting:$value in
        user.max_user_namespaces:0) cause+=" sysctl user.max_user_namespaces=1000 (it is 0);" ;;
        kernel.unprivileged_userns_clone:0) cause+=" sysctl kernel.unprivileged_userns_clone=1 (it is 0);" ;;
        kernel.apparmor_restrict_unprivileged_userns:1) cause+=" sysctl kernel.apparmor_restrict_unprivileged_userns=0, or an AppArmor profile for bwrap (it is 1);" ;;
        esac
    done
    if [[ -n $cause ]]; then
        cause="turn them on:$cause or build as root"
    else
        cause="no setting of this kernel's keeps them off (in a container or chroot, its host's rules apply); build as root"
    fi
    echo "bubblewrap cannot make a user namespace here, so $(id -un) cannot enter the toolchain root ($toolchain_root): $cause" >&2
    return 1
}

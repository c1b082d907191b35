# shellcheck shell=bash
# Making, filling and upgrading the toolchain root (script/lib/toolchain-root.sh
# says what it is, and which release it is made from). Needs $as_root,
# $script_lib, $accepted_gcc and the options.

toolchain_root_made() { [[ -e $toolchain_root$toolchain_root_marker ]]; }

# True when package $1 is installed in the root (read from its dpkg database,
# which needs no privileges).
installed_in_root() {
    [[ $(dpkg-query --admindir="$toolchain_root/var/lib/dpkg" -W -f '${db:Status-Abbrev}' "$1" 2>/dev/null) == "ii " ]]
}

# True when package work in the root was interrupted or left it broken:
# dpkg's own audit names packages not fully installed, or dpkg left updates
# it has not applied. Read from the root's dpkg database, without entering.
toolchain_root_broken() {
    local admin=$toolchain_root/var/lib/dpkg
    compgen -G "$admin/updates/[0-9]*" >/dev/null && return 0
    [[ -n $(dpkg --admindir="$admin" --audit 2>&1) ]]
}

# What in root $1 is more open than the system's own, one "KIND PATH" a
# record, each ended by a NUL (a planted name may hold a newline). The root is entered as root, or read-only through bubblewrap, with
# the system's own /dev and /tmp, so it needs none of these:
#   device   a device node (mmdebstrap makes them, console among them, open
#            to every user)
#   set-id   a set-user-ID or set-group-ID file (su, mount, passwd, newgrp)
#   writable a file or directory that group or others may write (its /tmp,
#            /var/tmp, /run/lock and /var/mail), where another user could
#            plant a link for root to follow
#   owned    a file of a user other than root (apt's download directories,
#            a link planted in one of those)
#   leftover an empty directory where older set-ups mounted a checkout, a
#            TMPDIR or a build into the root
#   missing  the root's own mount point at its path on the system, where
#            bubblewrap, which cannot make it in the read-only root, binds it
# Only the root's own /dev counts: a directory of the root's file system,
# not a symlink, and no mount point (a /dev mounted there, as when entered,
# is the system's own, whose nodes are never touched).
root_dev_is_its_own() {
    local root=$1
    [[ -d $root/dev && ! -L $root/dev ]] && ! mountpoint -q "$root/dev" &&
        [[ $(stat -c %d "$root") == "$(stat -c %d "$root/dev")" ]]
}
root_openings() {
    local root=$1 prune=()
    [[ -d $root ]] || return 0
    root_dev_is_its_own "$root" || prune=(-path "$root/dev" -prune -o)
    find "$root" -xdev "${prune[@]}" \
        \( -type b -o -type c \) -printf 'device %p\0' -o \
        -type f -perm /6000 -printf 'set-id %p\0' -o \
        ! -type l -perm /022 -printf 'writable %p\0' -o \
        ! -user 0 -printf 'owned %p\0' 2>/dev/null || true
    root_leftovers "$root" -printf 'leftover %p\0'
    [[ -d $root$toolchain_root && ! -L $root$toolchain_root ]] || printf 'missing %s\0' "$root$toolchain_root"
}

# The empty directories that older set-ups left in root $1 as mount points,
# printed as find's action $2 and its argument $3 say (with $2 = -delete:
# removed): on the way to the toolchain root's own
# path (which is kept: the root is bound there when entered), below
# the directories that hold users' files (/home, /srv, /opt, /mnt, /media,
# /root, /tmp, /var/tmp), and at the top for a checkout elsewhere
# (/work/hello). Packages own none of these.
root_leftovers() {
    local root=$1 top
    local -a action=("${@:2}")
    local -a tops=("$root${toolchain_root%/*}") below=()
    for top in home srv opt mnt media root tmp var/tmp; do below+=("$root/$top"); done
    for top in "$root"/*; do
        case ${top#"$root"/} in
        bin | boot | dev | etc | home | lib | lib32 | lib64 | libx32 | media | mnt | opt | proc | root | run | sbin | srv | sys | tmp | usr | var) ;;
        *) tops+=("$top") ;;
        esac
    done
    for top in "${tops[@]}"; do
        [[ -d $top && ! -L $top ]] || continue
        find "$top" -xdev -depth -path "$root$toolchain_root" -prune -o -type d -empty "${action[@]}" 2>/dev/null || true
    done
    for top in "${below[@]}"; do
        [[ -d $top && ! -L $top ]] || continue
        find "$top" -xdev -mindepth 1 -depth -type d -empty "${action[@]}" 2>/dev/null || true
    done
    return 0
}

# root_openings as root, who can read the whole root (a user's look misses
# what lies in its directories of root's alone, /root among them).
root_openings_as_root() {
    "${as_root[@]}" bash -c "$(declare -f root_openings root_leftovers root_dev_is_its_own)
        toolchain_root=$(printf %q "$toolchain_root"); root_openings \"\$1\"" openings "$1"
}

# Says what root_openings found, counted by kind.
describe_openings() {
    local record
    while IFS= read -r -d '' record; do echo "${record%% *}"; done | sort | uniq -c | awk '
        $2 == "device" { $2 = "device nodes" }
        $2 == "set-id" { $2 = "set-user-ID or set-group-ID files" }
        $2 == "writable" { $2 = "files or directories that others may write" }
        $2 == "owned" { $2 = "files of other users" }
        $2 == "leftover" { $2 = "empty directories that older set-ups mounted over" }
        $2 == "missing" { $2 = "mount points missing" }
        { printf "%s%s: %d", sep, $2, $1; sep = ", " }
        END { printf "\n" }'
}

# Closes root $1 (or the toolchain root) to other users: removes its device
# nodes, its leftovers and other users' files in its temporary directories;
# gives root what other users own elsewhere; clears the set-ID bits and the
# group's and others' write bits.
close_toolchain_root() {
    local root=${1:-$toolchain_root} openings kind path
    local -a records
    mapfile -d '' -t records < <(root_openings_as_root "$root")
    ((${#records[@]})) || return 0
    say "closing the toolchain root $root to other users ($(printf '%s\0' "${records[@]}" | describe_openings))"
    for openings in "${records[@]}"; do
        kind=${openings%% *} path=${openings#* }
        # (Only what lies in the root, whatever a planted name holds.)
        [[ $path == "$root"/* && $path != */../* ]] || continue
        [[ -e $path || -L $path || $kind == missing ]] || continue
        case $kind:$path in
        leftover:*) ;;
        missing:*) "${as_root[@]}" mkdir -p -m 0755 -- "$path" ;;
        device:*) "${as_root[@]}" rm -f -- "$path" ;;
        *:"$root"/tmp/* | *:"$root"/var/tmp/* | *:"$root"/run/lock/*)
            if [[ $(stat -c %u "$path") != 0 ]]; then "${as_root[@]}" rm -rf --one-file-system -- "$path"; fi ;;&
        *)
            [[ ! -e $path && ! -L $path ]] && continue
            if [[ $(stat -c %u "$path") != 0 ]]; then "${as_root[@]}" chown -h 0 -- "$path"; fi
            if [[ ! -L $path ]]; then "${as_root[@]}" chmod ug-s,go-w -- "$path"; fi
            ;;
        esac
    done
    "${as_root[@]}" bash -c "$(declare -f root_leftovers); toolchain_root=$(printf %q "$toolchain_root"); root_leftovers \"\$1\" -delete" \
        leftovers "$root"
    mapfile -d '' -t records < <(root_openings_as_root "$root")
    ((${#records[@]} == 0)) ||
        die "could not close the toolchain root $root to other users: left $(printf '%s\0' "${records[@]}" | describe_openings) ($(printf '%q ' "${records[@]:0:3}"))"
}

# Finishes interrupted package work in the root and repairs broken
# dependencies there; false when that fails.
repair_toolchain_root() {
    say "package work in the toolchain root was interrupted or left it broken: finishing it there (dpkg --configure -a, then apt-get -f install)"
    # dpkg cannot configure a package whose dependencies were never
    # unpacked (a disk that filled midway): apt-get -f install then brings them.
    in_root_as_root dpkg --force-confdef --force-confold --configure -a || true
    root_apt_get -f install && ! toolchain_root_broken
}

# After apt failed in the root: apt's advice (dpkg --configure -a, apt
# --fix-broken install) is for the root, not this system, and the set-up
# follows it there itself; a full disk is named. Ends with $1.
root_apt_failed() {
    local next=""
    if toolchain_root_broken; then
        next="the next script/run, script/test or script/bootstrap finishes it in the toolchain root itself"
        say "apt's advice above is for the toolchain root $toolchain_root, not for this system: do not run it here; $next"
    fi
    check_disk_space "$toolchain_root" "$next"
    die "$1 (apt's error lines above)"
}

# The compilers the root still needs, newest first: for script/run the newest
# accepted GCC it offers, unless one is there; for the tests every accepted
# GCC it offers. Nothing before the root is made: its lists tell.
toolchain_compilers_wanted() {
    local i n installed=0
    for n in "${accepted_gcc[@]}"; do
        installed_in_root "g++-$n" && installed=1
    done
    ((installed && !with_test)) && return 0
    for ((i = ${#accepted_gcc[@]} - 1; i >= 0; --i)); do
        n=${accepted_gcc[i]}
        installed_in_root "g++-$n" && continue
        offered_in_root "g++-$n" || continue
        echo "g++-$n"
        ((with_test)) || return 0
    done
}

# The tools the root still needs (all of them before it is made).
toolchain_tools_wanted() {
    local package
    while IFS='|' read -r package _; do
        [[ -n $package ]] || continue
        installed_in_root "$package" || echo "$package"
    done < <(tools all)
}

# Runs a command as root in the toolchain root, with a clean environment.
# shellcheck disable=SC2016 # the inner shell expands its own arguments
in_root_as_root() {
    (cd / && "${as_root[@]}" /bin/bash -c '. "$1" && shift && change_toolchain_root "$@"' change \
        "$script_lib/toolchain-root.sh" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        DEBIAN_FRONTEND=noninteractive "$@")
}
root_apt_get() {
    in_root_as_root apt-get -y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout="$lock_wait_seconds" "$@"
}

# apt's settings here that the root needs to reach the same archive in the
# same way: turned-off validity checks (which a frozen mirror needs) and
# proxies. Nothing is turned off that this system does not turn off itself.
host_apt_settings() {
    apt-config dump 2>/dev/null |
        grep -E '^Acquire::(Check-Valid-Until|Check-Date|Max-ValidTime|Min-ValidTime|(https?|ftp)::Proxy)' || true
}

# Sets toolchain_sources to the root's apt source lines: Debian 13 from the
# archive that serves this system's Debian suites, with its updates and
# security suites where this system's sources name an archive for them and
# they can be fetched (said otherwise, and the set-up goes on without).
choose_toolchain_sources() {
    local main security scratch
    main=$(debian_site Debian)
    [[ -n $main ]] || die "no apt source here serves Debian's own suites; cannot tell which archive to make the $toolchain_release root from"
    security=$(debian_site Debian-Security)
    toolchain_sources=("deb $main $toolchain_suite main")
    scratch=$(mktemp -d)
    if suite_fetchable "$main" "$toolchain_suite-updates" "$scratch"; then
        toolchain_sources+=("deb $main $toolchain_suite-updates main")
    else
        say "warning: $main/dists/$toolchain_suite-updates cannot be fetched; the root goes without $toolchain_release's updates"
    fi
    if [[ -z $security ]]; then
        say "warning: this system's apt sources name no Debian security archive; the root goes without $toolchain_release's security updates"
    elif suite_fetchable "$security" "$toolchain_suite-security" "$scratch"; then
        toolchain_sources+=("deb $security $toolchain_suite-security main")
    else
        say "warning: $security/dists/$toolchain_suite-security cannot be fetched; the root goes without $toolchain_release's security updates"
    fi
    rm -rf "$scratch"
}
suite_fetchable() {
    /usr/lib/apt/apt-helper download-file "$1/dists/$2/InRelease" "$3/InRelease" >/dev/null 2>&1
}

# Makes the root with the tools, from scratch, in a directory beside it that
# is renamed only when complete (and swapped for a root that is there); the
# compilers follow in fill_toolchain_root.
make_toolchain_root() {
    local partial=$toolchain_root.partial settings=() setting tools_list output full
    choose_toolchain_sources
    while IFS= read -r setting; do settings+=("--aptopt=$setting"); done < <(host_apt_settings)
    tools_list=$(tools all | cut -d'|' -f1 | paste -sd,)
    say "making the $toolchain_release toolchain root $toolchain_root (from ${toolchain_sources[0]#deb })"
    "${as_root[@]}" rm -rf --one-file-system "$partial" "$toolchain_root.old"
    # mmdebstrap mounts inside the root while it works: in a mount namespace
    # of its own, nothing stays mounted however it ends. Its lines (and apt's)
    # are shown when it fails.
    # shellcheck disable=SC2016 # the hook's shell expands $1
    if ! output=$("${as_root[@]}" unshare --mount --propagation private -- \
        mmdebstrap --mode=root --variant=minbase --include="$tools_list" \
        --skip=cleanup/apt/lists "${settings[@]}" \
        --customize-hook="printf '%s\n' '$toolchain_root' >\"\$1$toolchain_root_marker\"; chmod 0644 \"\$1$toolchain_root_marker\"" \
        "$toolchain_suite" "$partial" "${toolchain_sources[@]}" 2>&1); then
        printf '%s\n' "$output" | tail -n 25
        # Named while the partial root still fills the disk.
        full=$(disk_full_message "$partial")
        [[ -n $full || $output != *"No space left on device"* ]] || full="the disk is full (\"No space left on device\" above)"
        "${as_root[@]}" rm -rf --one-file-system "$partial"
        [[ -z $full ]] || die "$full; free some space and run the set-up again"
        if [[ $output == *"cannot change root filesystem propagation"* ]]; then
            die "mmdebstrap needs a private mount namespace, and that needs / to be a mount point, which it is not here (a chroot?): run the set-up where / is a mount point (a container, or after mount --bind / / in a mount namespace of its own)"
        fi
        die "mmdebstrap could not make the toolchain root (its error lines above)"
    fi
    "${as_root[@]}" chmod 0755 "$partial"
    close_toolchain_root "$partial"
    # Every hello built so far takes its loader from this path: the new root
    # takes the old one's place at once.
    if [[ -e $toolchain_root ]]; then "${as_root[@]}" mv -T "$toolchain_root" "$toolchain_root.old"; fi
    "${as_root[@]}" mv -T "$partial" "$toolchain_root"
    "${as_root[@]}" rm -rf --one-file-system "$toolchain_root.old"
}

# Installs into the root what it still lacks; the root's package lists are
# refreshed first when something is missing, unless $1 is "fresh" (they were
# just fetched).
fill_toolchain_root() {
    local wanted
    if [[ ${1-} != fresh && -n $(toolchain_tools_wanted; toolchain_compilers_wanted) ]]; then
        refresh_lists "$toolchain_root/var/lib/apt/lists" root_apt_get
    fi
    mapfile -t wanted < <(toolchain_tools_wanted; toolchain_compilers_wanted)
    ((${#wanted[@]})) || return 0
    say "installing into the toolchain root: ${wanted[*]}"
    root_apt_get install --no-install-recommends "${wanted[@]}" ||
        root_apt_failed "installing ${wanted[*]} into the toolchain root failed"
}

# Brings the root's security and other updates in.
upgrade_toolchain_root() {
    refresh_lists "$toolchain_root/var/lib/apt/lists" root_apt_get
    say "upgrading the toolchain root's packages"
    root_apt_get upgrade || root_apt_failed "upgrading the toolchain root failed"
}

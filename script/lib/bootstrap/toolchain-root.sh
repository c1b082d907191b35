# shellcheck shell=bash
# shellcheck disable=SC2154 # (script/bootstrap's settings, and the toolchain root's from script/lib)
# Making, filling and upgrading the toolchain root (script/lib/toolchain-root.sh
# says what it is, and which release it is made from). Needs $as_root,
# $script_lib, $accepted_gcc and the options.

# The commands' library as root (commands/__main__.py lists its verbs).
as_root_library() { "${as_root[@]}" "${commands_library_command[@]}" "$@"; }

toolchain_root_made() { root_look test -e "$toolchain_root$toolchain_root_marker"; }

# True when package $1 is installed in the root (read from its dpkg database,
# which needs no privileges but while the set-up changes the root): from
# what read_root_packages read, once, until the root changes.
installed_in_root() {
    ((root_packages_read)) || read_root_packages
    [[ ${root_packages[$1]-} == "ii " ]]
}
declare -gA root_packages=()
root_packages_read=0
read_root_packages() {
    local name status
    root_packages=()
    # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
    while IFS=$'\t' read -r name status; do
        root_packages[$name]=$status
    done < <(root_look dpkg-query --admindir="$toolchain_root/var/lib/dpkg" -W -f '${Package}\t${db:Status-Abbrev}\n' 2>/dev/null)
    root_packages_read=1
}

# True when package work in the root was interrupted or left it broken:
# dpkg's own audit names packages not fully installed, or dpkg left updates
# it has not applied. Read from the root's dpkg database, without entering.
toolchain_root_broken() {
    local admin=$toolchain_root/var/lib/dpkg
    [[ -n $(root_look find "$admin/updates" -maxdepth 1 -name '[0-9]*' -print -quit 2>/dev/null) ]] && return 0
    [[ -n $(root_look dpkg --admindir="$admin" --audit 2>&1) ]]
}

# What the toolchain root holds that is more open than the system's own
# (commands/root.py names each kind: device nodes, set-ID files, file
# capabilities, what others may write, other users' files, leftover mount
# points, its own mount point missing), counted by kind; nothing when it is
# closed. Looked at as this user, who may not see all of it.
root_openings() { commands_library openings "$1" "$toolchain_root"; }

# Closes root $1 (or the toolchain root) to other users, as root: removes its
# device nodes, its leftovers, its file capabilities and other users' files
# in its temporary directories; gives root what other users own elsewhere;
# clears the set-ID bits and the group's and others' write bits. Stops when
# anything is still open after.
close_toolchain_root() {
    local root=${1:-$toolchain_root}
    as_root_library close "$root" "$toolchain_root" "$command_name" ||
        die "the toolchain root $root is still open to other users"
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
    local i n one_there=0
    for n in "${accepted_gcc[@]}"; do
        installed_in_root "g++-$n" && one_there=1
    done
    ((one_there && !with_test)) && return 0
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

# The packages added to the root at the caller's asking (--add-to-root),
# beyond what building and testing need, one a line: every later set-up
# installs those missing (into a root made anew too). Undoing the set-up
# removes it with the root, beside which it lies.
readonly root_added_record=${toolchain_root%/*}/added-to-root

# True when $1 is a Debian package's name (and so never an option of apt's,
# nor, ending in "-", a removal to apt).
package_name() { [[ $1 =~ ^[a-z0-9][a-z0-9+.-]+$ && $1 != *- ]]; }

# Sets recorded_additions to the names that the record holds, read by the
# commands' library: a plain file of root's in a directory nobody else may
# write, or the set-up stops, naming it (nothing before Python is there,
# when there is no record either).
recorded_additions=()
load_added_record() {
    local kept
    recorded_additions=()
    # (Most set-ups have none: the library, which reads it safely, is not
    # run for nothing.)
    commands_library_ready && root_look test -e "$root_added_record" || return 0
    kept=$(root_look "${commands_library_command[@]}" read-record "$root_added_record") ||
        die "$root_added_record $kept; nothing was changed: look at it, then remove it and run the set-up again"
    [[ -z $kept ]] || mapfile -t recorded_additions <<<"$kept"
}

# The names in the record, and those asked for now, each once.
additions_named() {
    local package
    { printf '%s\n' ${recorded_additions[@]+"${recorded_additions[@]}"} ${add_to_root[@]+"${add_to_root[@]}"}; } |
        while IFS= read -r package; do
            if package_name "$package"; then echo "$package"; fi
        done | awk '!seen[$0]++'
}

# The added packages the root does not have yet.
toolchain_additions_wanted() {
    local package
    while read -r package; do
        installed_in_root "$package" || echo "$package"
    done < <(additions_named)
}

# Stops the set-up, before it changes anything, when a package asked for now
# (one of those named) is one that the root's package lists do not offer.
additions_offered() {
    local package
    # (--upgrade refreshes the lists first: apt then says.)
    ((!with_upgrade)) || return 0
    for package; do
        [[ " ${add_to_root[*]} " != *" $package "* ]] || offered_in_root "$package" ||
            die "--add-to-root $package: the toolchain root's package lists offer no such package (script/bootstrap --upgrade refreshes them)"
    done
}

# The packages asked for now that the record does not name yet.
additions_unrecorded() {
    local package
    for package in ${add_to_root[@]+"${add_to_root[@]}"}; do
        [[ " ${recorded_additions[*]} " == *" $package "* ]] || echo "$package"
    done
}

# Adds the packages asked for now to the record, once they are installed in
# the root (the library's record: once each, a new file renamed into place,
# 0644, under the set-up's lock, which must not be held here).
record_additions() {
    local unrecorded
    mapfile -t unrecorded < <(additions_unrecorded)
    ((${#unrecorded[@]})) || return 0
    as_root_library record "$root_added_record" "$command_name" "${unrecorded[@]}" ||
        die "could not record the packages added to the toolchain root (${unrecorded[*]}) in $root_added_record"
}

# Runs a command as root in the toolchain root, with a clean environment.
in_root_as_root() {
    # (What is installed there may change.)
    root_packages_read=0
    (cd / && as_root_library change "$toolchain_root" \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@")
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
    scratch=$(commands_library new-directory "${TMPDIR:-/tmp}" hello-suites.) || exit 1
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
    commands_library remove "$scratch"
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
    root_packages_read=0
    while IFS= read -r setting; do settings+=("--aptopt=$setting"); done < <(host_apt_settings)
    tools_list=$(tools all | cut -d'|' -f1 | paste -sd,)
    say "making the $toolchain_release toolchain root $toolchain_root (from ${toolchain_sources[0]#deb })"
    as_root_library remove-root-only "$partial" "$toolchain_root.old"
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
        as_root_library remove-root-only "$partial"
        [[ -z $full ]] || die "$full; free some space and run the set-up again"
        if [[ $output == *"cannot change root filesystem propagation"* ]]; then
            die "mmdebstrap needs a private mount namespace, and that needs / to be a mount point, which it is not here (a chroot?): run the set-up where / is a mount point (a container, or after mount --bind / / in a mount namespace of its own)"
        fi
        die "mmdebstrap could not make the toolchain root (its error lines above)"
    fi
    as_root_library chmod-root-only "$partial" 0755
    close_toolchain_root "$partial"
    # Every hello built so far takes its loader from this path: the new root
    # takes the old one's place at once.
    if root_look test -e "$toolchain_root"; then as_root_library rename-root-only "$toolchain_root" "$toolchain_root.old"; fi
    as_root_library rename-root-only "$partial" "$toolchain_root"
    as_root_library remove-root-only "$toolchain_root.old"
}

# Installs into the root what it still lacks; the root's package lists are
# refreshed first when something is missing, unless $1 is "fresh" (they were
# just fetched).
fill_toolchain_root() {
    local wanted added
    if [[ ${1-} != fresh && -n $(toolchain_tools_wanted; toolchain_compilers_wanted; toolchain_additions_wanted) ]]; then
        refresh_lists "$toolchain_root/var/lib/apt/lists" root_apt_get
    fi
    mapfile -t wanted < <(toolchain_tools_wanted; toolchain_compilers_wanted)
    if ((${#wanted[@]})); then
        say "installing into the toolchain root: ${wanted[*]}"
        root_apt_get install --no-install-recommends "${wanted[@]}" ||
            root_apt_failed "installing ${wanted[*]} into the toolchain root failed"
    fi
    # (Apart: what building needs is in even when an addition fails.)
    mapfile -t added < <(toolchain_additions_wanted)
    ((${#added[@]})) || return 0
    say "installing into the toolchain root, as added to it (--add-to-root): ${added[*]}"
    root_apt_get install --no-install-recommends "${added[@]}" ||
        root_apt_failed "installing ${added[*]} into the toolchain root failed"
}

# Brings the root's security and other updates in.
upgrade_toolchain_root() {
    refresh_lists "$toolchain_root/var/lib/apt/lists" root_apt_get
    say "upgrading the toolchain root's packages"
    root_apt_get upgrade || root_apt_failed "upgrading the toolchain root failed"
}

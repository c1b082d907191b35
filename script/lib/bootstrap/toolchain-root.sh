# shellcheck shell=bash
# Making, filling and upgrading the toolchain root (script/lib/toolchain-root.sh
# says what it is). Needs $as_root, $script_lib, $accepted_gcc and the options.

readonly toolchain_suite=trixie
readonly toolchain_release="Debian 13"

toolchain_root_made() { [[ -e $toolchain_root$toolchain_root_marker ]]; }

# True when package $1 is installed in the root (read from its dpkg database,
# which needs no privileges).
installed_in_root() {
    [[ $(dpkg-query --admindir="$toolchain_root/var/lib/dpkg" -W -f '${db:Status-Abbrev}' "$1" 2>/dev/null) == "ii " ]]
}

# True when the root's package lists offer package $1.
offered_in_root() {
    local lists=("$toolchain_root"/var/lib/apt/lists/*_Packages)
    [[ -e ${lists[0]} ]] && grep -qxF "Package: $1" "${lists[@]}"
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
    (cd / && "${as_root[@]}" /bin/bash -c '. "$1" && shift && enter_toolchain_root "$@"' enter \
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
# is renamed only when complete; the compilers follow in fill_toolchain_root.
make_toolchain_root() {
    local partial=$toolchain_root.partial settings=() setting tools_list
    choose_toolchain_sources
    while IFS= read -r setting; do settings+=("--aptopt=$setting"); done < <(host_apt_settings)
    tools_list=$(toolchain_tools_wanted | paste -sd,)
    say "making the $toolchain_release toolchain root $toolchain_root (from ${toolchain_sources[0]#deb })"
    "${as_root[@]}" rm -rf --one-file-system "$partial"
    # mmdebstrap mounts inside the root while it works: in a mount namespace
    # of its own, nothing stays mounted however it ends.
    # shellcheck disable=SC2016 # the hook's shell expands $1
    if ! "${as_root[@]}" unshare --mount --propagation private -- \
        mmdebstrap --quiet --mode=root --variant=minbase --include="$tools_list" \
        --skip=cleanup/apt/lists "${settings[@]}" \
        --customize-hook="printf '%s\n' '$toolchain_root' >\"\$1$toolchain_root_marker\"; chmod 0644 \"\$1$toolchain_root_marker\"" \
        "$toolchain_suite" "$partial" "${toolchain_sources[@]}"; then
        "${as_root[@]}" rm -rf --one-file-system "$partial"
        check_disk_space "${toolchain_root%/*}"
        die "mmdebstrap could not make the toolchain root (its error lines above)"
    fi
    "${as_root[@]}" chmod 0755 "$partial"
    "${as_root[@]}" mv -T "$partial" "$toolchain_root"
}

# Installs into the root what it still lacks; the root's package lists are
# refreshed first when something is missing, unless $1 is "fresh" (they were
# just fetched).
fill_toolchain_root() {
    local wanted
    if [[ ${1-} != fresh && -n $(toolchain_tools_wanted; toolchain_compilers_wanted) ]]; then
        refresh_lists root_apt_get
    fi
    mapfile -t wanted < <(toolchain_tools_wanted; toolchain_compilers_wanted)
    ((${#wanted[@]})) || return 0
    say "installing into the toolchain root: ${wanted[*]}"
    root_apt_get install --no-install-recommends "${wanted[@]}" || {
        check_disk_space "$toolchain_root"
        die "installing ${wanted[*]} into the toolchain root failed (apt's error lines above)"
    }
}

# Brings the root's security and other updates in.
upgrade_toolchain_root() {
    refresh_lists root_apt_get
    say "upgrading the toolchain root's packages"
    root_apt_get upgrade || {
        check_disk_space "$toolchain_root"
        die "upgrading the toolchain root failed (apt's error lines above)"
    }
}

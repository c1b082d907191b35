# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034 # (reads script/bootstrap's settings; sets release and compiler_suite for it)
# Which release this is, and what its archive offers (debian_site also for
# the fresh-machine test).

# Sets release (a name for messages) and compiler_suite (the suite to take the
# compilers from; empty for the system's own).
identify_release() {
    [[ -r /etc/os-release ]] || die "unknown distribution (no /etc/os-release); install by hand: GCC ${accepted_gcc[*]}, CMake >= $min_cmake, Ninja, GoogleTest"
    local ID="" VERSION_ID="" VERSION_CODENAME="" oldest="" version
    # shellcheck source=/dev/null
    . /etc/os-release
    compiler_suite=""
    case $ID:$VERSION_ID in
    debian:)
        # Testing and unstable have a codename but no version.
        release="Debian ${VERSION_CODENAME:-testing/unstable} (testing/unstable)"
        ;;
    debian:*)
        # The oldest release that toolchain.manifest lists is the oldest
        # known to work; a newer one it does not list is taken as it is.
        while read -r _ version _; do
            [[ $version == - ]] || ((oldest && oldest <= version)) || oldest=$version
        done < <(manifest release)
        if [[ ! $VERSION_ID =~ ^[0-9]+$ ]] || ((VERSION_ID < oldest)); then
            die "Debian $VERSION_ID is too old; use Debian $oldest or later"
        fi
        release="Debian $VERSION_ID"
        ;;
    ubuntu:*)
        printf '24.04\n%s\n' "${VERSION_ID:-0}" | sort -V -C || die "Ubuntu ${VERSION_ID:-?} has no GCC 14; use 24.04 or later"
        release="Ubuntu $VERSION_ID (not tested here)"
        ;;
    *)
        die "unknown distribution '${ID:-?}'; install by hand: GCC ${accepted_gcc[*]}, CMake >= $min_cmake, Ninja, GoogleTest"
        ;;
    esac
    # A Debian 12 system that an earlier set-up moved to Debian 13's C library
    # (its os-release then says 13) keeps the Debian 13 suite it was given,
    # the toolchain root's.
    if host_is_mixed; then compiler_suite=$toolchain_suite; fi
}

# The archive (its URI) that serves the suites this system's apt sources name
# with label $1 ("Debian", "Debian-Security"), from the package lists here:
# a mirror stays a mirror.
debian_site() {
    # shellcheck disable=SC2016 # apt expands $(SITE), not the shell
    apt-get indextargets --format '$(SITE) $(LABEL)' 'Created-By: Packages' 2>/dev/null |
        awk -v label="$1" '$2 == label { print $1; exit }'
}

# Those of the packages named that the package lists offer, one a line, read
# from the output of apt-cache policy on standard input. apt takes a name it
# does not know as a pattern ("g++-15" matches clang-15), so only a section
# headed by an exact name counts.
offered_in_policy() {
    awk -v names=" $* " '
        /^[^ ]/ { name = substr($0, 1, length($0) - 1); inside = index(names, " " name " ") > 0 }
        inside && $1 == "Candidate:" && $2 != "(none)" { print name; inside = 0 }'
}
offered() { apt-cache policy "$@" 2>/dev/null | offered_in_policy "$@"; }

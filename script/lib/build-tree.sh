# shellcheck shell=bash
# Shared by script/run and script/test (sourced from the checkout's root):
# the checkout's one lock, and bringing a build tree up to date.

# The lock is the build directory itself, opened read-only on descriptor 9:
# nothing is created, truncated or followed through a file planted in it, and
# a read-only checkout, or one built by another user, can still be locked.
# Exclusive to configure or build; shared while tests or hello read the build.
open_lock() {
    mkdir -p build 2>/dev/null || true
    [[ -d build ]] || die "cannot create $PWD/build (is the checkout read-only?)"
    exec 9<build
}
lock_exclusive() { flock 9; }
lock_shared() { flock -s 9; }

# Sets $source, the checkout as CMake sees it. CMake reads a backslash as a
# path separator, bars "#" from the outputs of rules and writes a double
# quote unescaped into the test files GoogleTest's discovery includes, and
# Ninja's dependency files cannot carry a tab; in such a path CMake sees the
# checkout through an
# alias with a plain name, a symlink in a directory of the user's own
# ($TMPDIR or /tmp, hello-checkouts-UID, mode 0700), named after the real path
# so that it stays the same from run to run. A newline, and ";" (CMake's list
# separator), are refused.
choose_source() {
    local aliases name
    source=$PWD
    case $PWD in
    *$'\n'* | *\;*)
        die "the checkout's path holds a newline or ';', which CMake cannot build in: $(printf '%q' "$PWD")"
        ;;
    *[\\#\"$'\t']*) ;;
    *) return 0 ;;
    esac
    aliases=${TMPDIR:-/tmp}/hello-checkouts-$EUID
    mkdir -m 0700 "$aliases" 2>/dev/null || true
    [[ -d $aliases && ! -L $aliases && -O $aliases ]] ||
        die "$aliases, where CMake's alias of this checkout goes, is not a directory of yours"
    name=$(printf '%s' "$PWD" | sha256sum | cut -c 1-16)
    ln -sfn "$PWD" "$aliases/$name"
    source=$aliases/$name
}

# The part of a tree's configuration kept beside it: any arguments in CXX
# (when $1 is "with-cxx") and the flags in the environment. Which compiler the
# tree uses is read from its cache instead.
wanted_configuration() {
    local first="" rest=""
    if [[ $1 == with-cxx && -n ${CXX-} ]]; then read -r first rest <<<"$CXX"; fi
    printf 'CXX arguments=%s\nCXXFLAGS=%s\nLDFLAGS=%s\n' "$rest" "${CXXFLAGS-}" "${LDFLAGS-}"
}

# True when CXX (when $1 is "with-cxx" and CXX is set) names the compiler
# that cache $2 holds, by whatever name: a full path, a symlink.
same_compiler() {
    local first rest cached
    [[ $1 == with-cxx && -n ${CXX-} ]] || return 0
    read -r first rest <<<"$CXX"
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$2")
    [[ $(readlink -f "$(command -v "$first" || echo "$first")") == "$(readlink -f "$cached")" ]]
}

# How tree $1 must be brought up to date ($2: with-cxx or without-cxx):
# nothing when it can be used as it is, "fresh" when it must be configured
# again, "new" when it was made for another source directory (or the same
# one as CMake is now to see it otherwise) or never generated. Needs $source.
tree_state() {
    local tree=$1 cache=$1/CMakeCache.txt
    [[ -f $tree/build.ninja && -f $cache ]] || { echo new; return; }
    [[ $(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache") == "$source" ]] || { echo new; return; }
    if ! same_compiler "$2" "$cache" || [[ ! -f $tree/.configured-with ||
        $(<"$tree/.configured-with") != "$(wanted_configuration "$2")" ]]; then
        echo fresh
    fi
}

# Configures tree $1 with preset $2 when it is not up to date ($3: with-cxx
# or without-cxx). A fresh configure starts the cache anew, so that a flag
# that was unset is no longer in effect.
configure_tree() {
    local tree=$1 preset=$2 cxx=$3
    case $(tree_state "$tree" "$cxx") in
    new)
        rm -rf "$tree"
        cmake -S "$source" --preset "$preset"
        ;;
    fresh)
        rm -f "$tree/.configured-with"
        cmake -S "$source" --preset "$preset" --fresh
        ;;
    *) return 0 ;;
    esac
    wanted_configuration "$cxx" >"$tree/.configured-with"
}

# Builds target $2 in tree $1, with any further arguments for the tool.
build_tree() {
    local tree=$1 target=$2
    shift 2
    cmake --build "$source/$tree" --target "$target" "$@"
}

# True when tree $1 needs neither configuring nor building ($2: with-cxx or
# without-cxx).
tree_is_current() {
    [[ -z $(tree_state "$1" "$2") ]] &&
        [[ $(build_tree "$1" deliverables -- -n 2>/dev/null) == "ninja: no work to do." ]]
}

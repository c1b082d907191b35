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

# Paths that CMake or the tools it drives cannot take: a newline, and ";"
# (CMake's list separator).
refuse_awkward_path() {
    case $PWD in
    *$'\n'* | *\;*)
        die "the checkout's path holds a newline or ';', which CMake cannot build in: $(printf '%q' "$PWD")"
        ;;
    esac
}

# What a tree must have been configured with: the compiler CXX names
# (resolved, so that another name for the same compiler is the same) with any
# arguments in it, when $1 is "with-cxx", and the flags in the environment.
wanted_configuration() {
    local compiler="" first rest path
    if [[ $1 == with-cxx && -n ${CXX-} ]]; then
        read -r first rest <<<"$CXX"
        path=$(command -v "$first" || echo "$first")
        compiler="$(readlink -f "$path") $rest"
    fi
    printf 'CXX=%s\nCXXFLAGS=%s\nLDFLAGS=%s\n' "$compiler" "${CXXFLAGS-}" "${LDFLAGS-}"
}

# How tree $1 must be brought up to date ($2: with-cxx or without-cxx):
# nothing when it can be used as it is, "fresh" when it must be configured
# again, "new" when it belongs to another source directory or was never
# generated.
tree_state() {
    local tree=$1 cache=$1/CMakeCache.txt source
    [[ -f $tree/build.ninja && -f $cache ]] || { echo new; return; }
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    [[ $source -ef . ]] || { echo new; return; }
    [[ -f $tree/.configured-with && $(<"$tree/.configured-with") == "$(wanted_configuration "$2")" ]] ||
        echo fresh
}

# Configures tree $1 with preset $2 when it is not up to date ($3: with-cxx
# or without-cxx). A fresh configure starts the cache anew, so that a flag
# that was unset is no longer in effect.
configure_tree() {
    local tree=$1 preset=$2 cxx=$3
    case $(tree_state "$tree" "$cxx") in
    new)
        rm -rf "$tree"
        cmake --preset "$preset"
        ;;
    fresh)
        rm -f "$tree/.configured-with"
        cmake --preset "$preset" --fresh
        ;;
    *) return 0 ;;
    esac
    wanted_configuration "$cxx" >"$tree/.configured-with"
}

# True when preset $2's tree $1 needs neither configuring nor building.
tree_is_current() {
    [[ -z $(tree_state "$1" "$3") ]] &&
        [[ $(cmake --build --preset "$2" --target deliverables -- -n 2>/dev/null) == "ninja: no work to do." ]]
}

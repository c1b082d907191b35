# shellcheck shell=bash
# Shared by script/run and script/test (sourced from the checkout's root):
# the checkout's one lock, and bringing a build tree up to date.

hello_script_lib=$(readlink -f "$(dirname "${BASH_SOURCE[0]}")")
# shellcheck source=script/lib/paths.sh
. "$hello_script_lib/paths.sh"
# shellcheck source=script/lib/manifest.sh
. "$hello_script_lib/manifest.sh"

# The lock is build/.lock, a file of the build directory's owner, mode 0600,
# which the commands' library makes as a new file (a link planted there is
# replaced) and takes on descriptor 9, naming whoever holds it meanwhile:
# nobody but its owner and root can open it, so nobody else can make the
# commands wait. Exclusive to configure or build; shared while tests or hello
# read the build. A checkout that this user can neither write nor lock (a
# read-only one of root's) is only read: a current hello runs unlocked.
open_lock() {
    local lock
    # Taken on from the command that started this one (script/run's build
    # half, script/test in the toolchain root), which holds it on
    # descriptor 9: the same lock, whose holders it names as the system does.
    if [[ -n ${HELLO_LOCK_INHERITED-} ]] && { true <&9; } 2>/dev/null; then
        hello_lock=$HELLO_LOCK_INHERITED
        unset HELLO_LOCK_INHERITED
        return 0
    fi
    unset HELLO_LOCK_INHERITED
    check_build_directory
    [[ -e build || -L build ]] || commands_library make-directory "$PWD/build" 777 2>/dev/null || true
    [[ -d build ]] || die "cannot create $PWD/build (is the checkout read-only?)"
    # (Made when the checkout was resolved, where build was a directory.)
    lock=${hello_lock_file-unknown}
    if [[ $lock == unknown ]]; then
        lock=$(commands_library lock-file "$PWD/build") ||
            die "$PWD/build $lock: another user could have planted files there; look, then chmod go-w it (or remove it)"
    fi
    hello_lock=none
    [[ -n $lock && $lock != none ]] || return 0
    exec 9<"$lock"
    hello_lock=held
}

# Refuses, before anything is made, mounted or written, a build directory
# the commands must not build in. A build that is a symlink (to another
# disk, say) is followed only into a directory of the user's (not the
# system's own directories, nor the toolchain root) that nobody else can
# change, that the commands made for this checkout, or that is empty. A tree
# that is a mount point cannot be remade.
check_build_directory() {
    local target why other tree
    if [[ -L build ]]; then
        target=$(readlink build)
        [[ -d build ]] || die "$PWD/build is a symlink to $target, which is no directory; make that directory, or remove the symlink"
        why=$(build_link_place "$PWD/build" "${toolchain_root-}") ||
            die "$PWD/build is a symlink to $target, which $why; nothing was made or mounted there: point it at a directory of your own, which only you can write"
        other=$(checkout_building_in_build)
        [[ -z $other ]] || die "$PWD/build is a symlink to $target, where the checkout $other builds too; nothing was deleted: give each checkout a build directory of its own"
        build_is_ours || die "$PWD/build is a symlink to $target, which holds files that script/run and script/test did not make; nothing was deleted: point it at an empty directory, or remove the symlink"
    fi
    for tree in build/default build/gcc-[0-9]*; do
        [[ ! -d $tree ]] || ! mountpoint -q "$tree" ||
            die "$PWD/$tree is a mount point, which the commands cannot remove and make anew; nothing was deleted: unmount it, or make build a symlink to that directory instead"
    done
}

# The other checkout that a mark in the build directory (its own, or a
# tree's) names, when that checkout is still there and builds in the same
# directory, or holds it in its own; nothing else.
checkout_building_in_build() {
    local mark other here
    here=$(readlink -f build)
    for mark in build/"$own_marker" build/*/"$own_marker"; do
        [[ -f $mark && ! -L $mark ]] || continue
        other=$(<"$mark")
        other=${other#"$own_mark_text"}
        [[ -n $other && ! $other -ef $PWD && -d $other/build ]] || continue
        case $here/ in
        "$(readlink -f "$other/build")"/*)
            printf '%s\n' "$other"
            return 0
            ;;
        esac
    done
    return 0
}
# (flock first: the library only when someone holds it, to name them.)
lock_exclusive() {
    [[ $hello_lock != held ]] || flock -n 9 || commands_library lock 9 exclusive "$PWD/build" "$command_name"
}
lock_shared() {
    [[ $hello_lock != held ]] || flock -n -s 9 || commands_library lock 9 shared "$PWD/build" "$command_name"
}

# What in tree $1 (or the build directory) this user cannot write, as
# "OWNER PATH" of the first such file; nothing when everything can be
# written. A tree another user configured last (root, say) is theirs.
unwritable_in_tree() {
    local path
    for path in build "$1"; do
        if [[ -e $path && ! -w $path ]]; then
            stat -c '%U %n' "$path"
            return
        fi
    done
    [[ ! -d $1 ]] || find "$1" ! -writable -printf '%u %p\n' -quit 2>/dev/null
}

# Refuses tree $1, which command $2 (script/run, script/test) is to build,
# when this user cannot write it: names the first file in the way, its
# owner and what to run. $3, when given, is what unwritable_in_tree found on
# the system (seen through bubblewrap, every other user is "nobody").
refuse_unwritable_tree() {
    local tree=$1 command=$2 unwritable=${3-} owner path
    [[ -n $unwritable ]] || unwritable=$(unwritable_in_tree "$tree")
    [[ -n $unwritable ]] || return 0
    read -r owner path <<<"$unwritable"
    die "$PWD/$tree is not up to date, and you cannot write to it: $path is $owner's, who built it last; run $command as $owner$([[ $owner == root ]] && echo " (sudo $command)") in $PWD, or have $owner remove $PWD/$tree"
}

# Marks a directory as made by the commands: they remove or remake only what
# holds it (a tree), or follow only into what holds it (a symlinked build).
# It names the checkout that made it.
readonly own_marker=.made-by-hello-scripts own_mark_text="made by script/run and script/test of "

# True when the build directory (a symlink's target) is the commands' own:
# marked, or empty, or holding only trees and logs of theirs, from before the
# mark existed (and files of theirs that a killed run left unrenamed).
build_is_ours() {
    local entry
    [[ -f build/$own_marker && ! -L build/$own_marker ]] && return 0
    for entry in build/* build/.[!.]*; do
        [[ -e $entry || -L $entry ]] || continue
        case ${entry#build/} in
        default | gcc-[0-9]*[0-9]) [[ -d $entry && ! -L $entry ]] && tree_is_ours "$entry" && continue ;;
        .lock | gcc-[0-9]*.build.log | gcc-[0-9]*.test.log | ."$own_marker".???????? | .gcc-[0-9]*.log.???????? | \
            .lock.????????)
            [[ -f $entry && ! -L $entry ]] && continue ;;
        esac
        return 1
    done
}

# Marks the build directory that a symlink leads to as this checkout's, once
# the commands build there (again, when the checkout was moved or copied).
mark_build() {
    [[ -L build ]] || return 0
    [[ -f build/$own_marker && $(<"build/$own_marker") == "$own_mark_text$PWD" ]] && return 0
    write_own_file "build/$own_marker" <<<"$own_mark_text$PWD"
}

# True when tree $1 may be removed or remade by the commands: it does not
# exist, is empty, holds their mark, or (made before the mark) its settings
# name this project and this checkout. Anything else is left alone.
tree_is_ours() {
    local tree=$1 home
    [[ -e $tree || -L $tree ]] || return 0
    [[ -d $tree && ! -L $tree ]] || return 1
    [[ -f $tree/$own_marker && ! -L $tree/$own_marker ]] && return 0
    [[ -z $(ls -A "$tree") ]] && return 0
    [[ $(tree_setting "$tree" CMAKE_PROJECT_NAME) == hello ]] || return 1
    home=$(tree_setting "$tree" CMAKE_HOME_DIRECTORY)
    [[ -n $home && $home -ef $PWD ]]
}

# Refuses, naming it, a tree that the commands did not make.
require_own_tree() {
    tree_is_ours "$1" || die "$PWD/$1 holds files that script/run and script/test did not make (it has no $own_marker and no cache of this checkout); nothing was deleted: move it away and run again"
}

# Setting $2 of tree $1 as its cache holds it (CMAKE_PROJECT_NAME,
# CMAKE_HOME_DIRECTORY, CMAKE_CXX_COMPILER or HELLO_NEWEST_GXX): from the
# file its configure writes, or, for a tree an older checkout configured,
# which has none, from its cache, read by CMake where CMake is installed.
# Nothing for a tree that has neither.
tree_setting() {
    local settings=$1/CMakeFiles/hello-settings.txt cache=$1/CMakeCache.txt line
    if [[ -f $settings && ! -L $settings ]]; then
        while IFS= read -r line; do
            [[ $line != "$2="* ]] || { printf '%s\n' "${line#"$2="}"; return 0; }
        done <"$settings"
    elif [[ -f $cache && ! -L $cache ]] && command -v cmake >/dev/null; then
        cache_entry "$1" "$2"
    fi
}

# The value of entry $2 in the cache of tree $1, read by CMake.
cache_entry() {
    cmake -DTREE="$1" -DNAMES="$2" -P "$hello_script_lib/cache-entries.cmake" 2>/dev/null | sed -n "s/^-- $2=//p"
}

# Writes standard input to file $1 as a new file renamed into place: a
# symlink, hard link, FIFO or device planted at $1 is replaced, never
# opened.
write_own_file() { commands_library write "$1"; }

# Refuses a directory at log file $1, which write_own_file cannot replace.
require_no_directory() {
    [[ -L $1 || ! -d $1 ]] ||
        die "$PWD/$1 is a directory, where script/test writes its log; nothing was changed: remove it and run again"
}

# Sets $source, the checkout as CMake sees it. Some characters in a path
# CMake or Ninja cannot take: CMake reads a backslash as a path separator,
# bars "<" and ">" (some versions "#" too) from the outputs of rules, stops
# splitting a list at an unmatched "[" or "]", writes "|", "${" and "$("
# unescaped into build.ninja and a double quote unescaped into the test files
# GoogleTest's discovery includes; Ninja cannot read a carriage return in
# build.ninja, nor a tab in a dependency file. In such a path CMake sees the
# checkout through an alias with a plain name, a symlink in a directory of
# the user's own ($TMPDIR or /tmp, hello-checkouts-UID, mode 0700), named
# after the real path so that it stays the same from run to run; a TMPDIR
# that cannot hold it is named, with what is wrong. A newline, and ";"
# (CMake's list separator), are refused.
choose_source() {
    local refused=$'[\n;]' cannot=$'[][\\#"$<>|\t\r]' tmp=${TMPDIR:-/tmp} where name
    source=$PWD
    [[ ! $PWD =~ $refused ]] ||
        die "the checkout's path holds a newline or ';', which CMake cannot build in: $(printf '%q' "$PWD")"
    [[ $PWD =~ $cannot ]] || return 0
    where=$tmp
    [[ -z ${TMPDIR-} ]] || where="TMPDIR=$(printf '%q' "$TMPDIR")"
    where="CMake sees this checkout through an alias in $where, but that"
    [[ $tmp == /* ]] || die "$where is a relative path; set TMPDIR to an absolute one"
    [[ -e $tmp ]] || die "$where does not exist"
    [[ -d $tmp ]] || die "$where is not a directory"
    [[ ! $tmp =~ $refused && ! $tmp =~ $cannot ]] || die "$where path holds characters CMake cannot take either"
    name=$(printf '%s' "$PWD" | sha256sum | cut -c 1-16)
    source=$(commands_library alias "$tmp" "$name" "$PWD") || die "$where directory $source"
}

# The settings in the environment that CMake or GCC read when a tree is
# configured or built (GCC's from the manifest): a tree is configured afresh
# when any of them changes, so that one unset is no longer in effect.
configuring_environment=(CXXFLAGS LDFLAGS CMAKE_TOOLCHAIN_FILE CMAKE_CXX_LINKER_LAUNCHER
    CMAKE_CXX_COMPILER_LAUNCHER CMAKE_PROJECT_INCLUDE CMAKE_PROJECT_INCLUDE_BEFORE HELLO_TEST_DEADLINE_SCALE)
while read -r name _; do configuring_environment+=("$name"); done < <(manifest environment)
readonly configuring_environment

# The part of a tree's configuration kept beside it: any arguments in CXX
# (when $1 is "with-cxx") and those settings. Which compiler the tree uses is
# read from its settings instead.
wanted_configuration() {
    local first="" rest="" name
    if [[ $1 == with-cxx && -n ${CXX-} ]]; then read -r first rest <<<"$CXX"; fi
    printf 'CXX arguments=%s\n' "$rest"
    for name in "${configuring_environment[@]}"; do
        # (Unset ones are left out, so that a tree configured before they
        # were kept here is still current.)
        if [[ $name == CXXFLAGS || $name == LDFLAGS || -n ${!name-} ]]; then printf '%s=%s\n' "$name" "${!name-}"; fi
    done
}

# True when CXX (when $1 is "with-cxx" and CXX is set) names the compiler
# that tree $2's cache holds, by whatever name: a full path, a symlink.
same_compiler() {
    local first rest cached
    [[ $1 == with-cxx ]] || return 0
    # CXX unset: the tree must not be one that a CXX chose (the cache holds
    # the compiler only then); configured afresh, the newest accepted is used.
    if [[ -z ${CXX-} ]]; then [[ -z $(tree_setting "$2" CMAKE_CXX_COMPILER) ]]; return; fi
    read -r first rest <<<"$CXX"
    # A compiler named in CXX is in the cache; the one chosen for a tree
    # configured without CXX is the newest accepted GCC found.
    cached=$(tree_setting "$2" CMAKE_CXX_COMPILER)
    [[ -n $cached ]] || cached=$(tree_setting "$2" HELLO_NEWEST_GXX)
    [[ -n $cached ]] || return 1
    [[ $(readlink -f "$(command -v "$first" || echo "$first")") == "$(readlink -f "$cached")" ]]
}

# How tree $1 must be brought up to date ($2: with-cxx or without-cxx):
# nothing when it can be used as it is, "fresh" when it must be configured
# again, "new" when it was made for another source directory (or the same
# one as CMake is now to see it otherwise) or never generated. Needs $source.
tree_state() {
    local tree=$1
    [[ -f $tree/build.ninja && -f $tree/CMakeCache.txt ]] || { echo new; return; }
    [[ $(tree_setting "$tree" CMAKE_HOME_DIRECTORY) == "$source" ]] || { echo new; return; }
    if ! same_compiler "$2" "$tree" || [[ ! -f $tree/.configured-with ||
        $(<"$tree/.configured-with") != "$(wanted_configuration "$2")" ]]; then
        echo fresh
    fi
}

# Configures tree $1 with preset $2 when it is not up to date ($3: with-cxx
# or without-cxx). A fresh configure starts the cache anew, so that a flag
# that was unset is no longer in effect.
configure_tree() {
    local tree=$1 preset=$2 cxx=$3
    local state other=""
    state=$(tree_state "$tree" "$cxx")
    # Root builds only in a tree of root's own: in one that holds another
    # user's files, CMake, GCC and Ninja would write through whatever that
    # user planted there.
    other=$(foreign_in_tree "$tree") || return
    [[ -z $other ]] || state=new
    # (Made anew below, or found root's own: not to be looked at again.)
    hello_looked_at_tree=""
    [[ -n $state ]] || return 0
    require_own_tree "$tree"
    [[ -z $other ]] || echo "$command_name: $PWD/$tree holds files of ${other%% *}'s (${other#* }): building there as root, it is made anew" >&2
    mark_build || return
    # (Each step checked: callers may run this where errexit is off.)
    case $state in
    new)
        # Marked before the first configure: a tree whose configure fails is
        # still the commands' own.
        commands_library remove "$PWD/$tree" && commands_library make-directory "$PWD/$tree" 777 &&
            write_own_file "$tree/$own_marker" <<<"$own_mark_text$PWD" &&
            cmake -S "$source" --preset "$preset" || return
        ;;
    fresh)
        if [[ ! -f $tree/$own_marker ]]; then
            write_own_file "$tree/$own_marker" <<<"$own_mark_text$PWD" || return
        fi
        # What the tree built came from the settings before: an environment
        # setting (CPATH, say) changes no command line, so nothing would be
        # rebuilt without it.
        commands_library remove "$PWD/$tree/.configured-with" && cmake -S "$source" --preset "$preset" --fresh &&
            cmake --build "$source/$tree" --target clean >/dev/null || return
        ;;
    esac
    wanted_configuration "$cxx" | write_own_file "$tree/.configured-with"
}

# Builds target $2 in tree $1, with any further arguments for the tool.
build_tree() {
    local tree=$1 target=$2
    shift 2
    cmake --build "$source/$tree" --target "$target" "$@"
}

# As root: "OWNER PATH" of the first file in tree $1 that is not root's, when
# there is one. Root builds, and runs what a tree's cache names, only in a
# tree of its own: in one that holds another user's files, CMake, GCC and
# Ninja would write through, or run, whatever that user planted there.
foreign_in_tree() {
    ((EUID == 0)) && [[ -d $1 ]] || return 0
    # (Looked at with the checkout, when that look named this tree.)
    if [[ $1 == "${hello_looked_at_tree-}" && -n ${hello_foreign_in_tree-} ]]; then
        [[ $hello_foreign_in_tree == none ]] || echo "$hello_foreign_in_tree"
        return 0
    fi
    commands_library foreign-file "$PWD/$1"
}

# True when tree $1 needs neither configuring nor building ($2: with-cxx or
# without-cxx).
tree_is_current() {
    [[ -z $(tree_state "$1" "$2") && -z $(foreign_in_tree "$1") ]] &&
        [[ $(build_tree "$1" deliverables -- -n 2>/dev/null) == "ninja: no work to do." ]]
}

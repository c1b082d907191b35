# shellcheck shell=bash
# Shared by script/run and script/test (sourced from the checkout's root):
# the checkout's one lock, and bringing a build tree up to date.

# shellcheck source=script/lib/manifest.sh
. "${BASH_SOURCE[0]%/*}/manifest.sh"
# shellcheck source=script/lib/paths.sh
. "${BASH_SOURCE[0]%/*}/paths.sh"

# The lock is build/.lock, a file of the build directory's owner, mode 0600,
# which the commands' library makes as a new file (a link planted there is
# replaced) and takes on descriptor 9, naming whoever holds it meanwhile:
# nobody but its owner and root can open it, so nobody else can make the
# commands wait. Exclusive to configure or build; shared while tests or hello
# read the build. A checkout that this user can neither write nor lock (a
# read-only one of root's) is only read: a current hello runs unlocked.
open_lock() {
    # Taken on from the command that started this one (script/run's build
    # half, script/test in the toolchain root), which holds it on
    # descriptor 9: the same lock, whose holders it names as the system does.
    # (Or none, where the caller had none to take.)
    if [[ ${HELLO_LOCK_INHERITED-} == none ]] || { [[ -n ${HELLO_LOCK_INHERITED-} ]] && { true <&9; } 2>/dev/null; }; then
        hello_lock=$HELLO_LOCK_INHERITED
        unset HELLO_LOCK_INHERITED
        return 0
    fi
    unset HELLO_LOCK_INHERITED
    # (Found when the checkout was resolved to build in, where build was
    # there already: it was checked then.)
    if [[ ${hello_lock_file-unknown} == unknown ]]; then
        commands_library make-directory "$PWD/build" 777 2>/dev/null ||
            die "cannot create $PWD/build (is the checkout read-only?)"
        hello_lock_file=$(commands_library lock-file "$PWD/build") ||
            die "$PWD/build $hello_lock_file: another user could have planted files there; look, then chmod go-w it (or remove it)"
        [[ -n $hello_lock_file ]] || hello_lock_file=none
    fi
    case $hello_lock_file in
    none) hello_lock=none ;;
    *)
        exec 9<"$hello_lock_file"
        hello_lock=held
        ;;
    esac
}

# (flock first: the library only when someone holds it, to name them.)
lock_exclusive() {
    [[ $hello_lock != held ]] || flock -n 9 || commands_library lock 9 exclusive "$PWD/build" "$command_name"
}
lock_shared() {
    [[ $hello_lock != held ]] || flock -n -s 9 || commands_library lock 9 shared "$PWD/build" "$command_name"
}

# Refuses tree $1, which command $2 (script/run, script/test) is to build,
# when this user cannot write it: names the first file in the way, its
# owner and what to run. $3, when given, is what was found on
# the system (seen through bubblewrap, every other user is "nobody"), as the
# library's unwritable says it.
refuse_unwritable_tree() {
    local tree=$1 command=$2 unwritable=${3-} owner path
    [[ -n $unwritable ]] || unwritable=$(commands_library unwritable "$PWD" "$tree")
    [[ -n $unwritable ]] || return 0
    read -r owner path <<<"$unwritable"
    die "$PWD/$tree is not up to date, and you cannot write to it: $path is $owner's, who built it last; run $command as $owner$([[ $owner == root ]] && echo " (sudo $command)") in $PWD, or have $owner remove $PWD/$tree"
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
    [[ ! $tmp =~ $refused && ! $tmp =~ $cannot ]] || die "$where path holds characters CMake cannot take either"
    name=$(printf '%s' "$PWD" | sha256sum | cut -c 1-16)
    source=$(commands_library alias "$tmp" "$name" "$PWD") || die "$where directory $source"
}

# Configures tree $1 with preset $2 when it is not up to date ($3: with-cxx
# or without-cxx): made anew where it is "new" (never generated, made for
# another source directory, or, for root, holding another user's files), or
# configured afresh where its compiler or its environment changed, so that a
# flag that was unset is no longer in effect (commands/tree.py says which).
configure_tree() {
    local tree=$1 preset=$2 cxx=$3 look state other
    look=$(commands_library tree-state "$PWD" "$tree" "$source" "$cxx") || return
    { read -r state; read -r other; } <<<"$look"
    [[ -n $state ]] || return 0
    [[ -z $other ]] || echo "$command_name: $PWD/$tree holds files of ${other%% *}'s (${other#* }): building there as root, it is made anew" >&2
    commands_library prepare-tree "$PWD" "$tree" "$state" || return
    # (Each step checked: callers may run this where errexit is off.)
    case $state in
    new) cmake -S "$source" --preset "$preset" || return ;;
    fresh)
        # What the tree built came from the settings before: an environment
        # setting (CPATH, say) changes no command line, so nothing would be
        # rebuilt without it.
        cmake -S "$source" --preset "$preset" --fresh &&
            cmake --build "$source/$tree" --target clean >/dev/null || return
        ;;
    esac
    commands_library configured "$PWD" "$tree" "$cxx"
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
    # (The dry run runs what the tree's cache names: only in a tree that
    # holds nothing of another user's, which the look says is new.)
    local look
    look=$(commands_library tree-state "$PWD" "$1" "$source" "$2") && [[ -z $look ]] || return 1
    [[ $(build_tree "$1" deliverables -- -n 2>/dev/null) == "ninja: no work to do." ]]
}

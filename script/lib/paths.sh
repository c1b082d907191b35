# shellcheck shell=bash
# Shared by the commands and the set-up: what a path that a user gives (a
# build symlink's target, TMPDIR) may be before anything is made, mounted or
# written there. Each check prints why not, and nothing for a path that will
# do.

# The system's own directories: what is there belongs to the system, and
# mounted over inside the toolchain root, would hide the root's own. The
# places under them that are the users' are named before them.
system_directory_problem() {
    local path=${1%/}/
    case $path in
    /var/tmp/* | /run/user/?* | /dev/shm/* | /run/shm/*) return 0 ;;
    /) echo "is the system's root directory" ;;
    /usr/* | /etc/* | /var/* | /proc/* | /dev/* | /sys/* | /bin/* | /sbin/* | /lib/* | /lib32/* | /lib64/* | \
        /libx32/* | /boot/* | /run/*) echo "is one of the system's own directories, or inside one" ;;
    esac
}

# The problem of directory $1 (a resolved path) as a place that the commands
# build in, or bind into the toolchain root, with the toolchain root at $2:
# the system's own directories, and the toolchain root.
place_problem() {
    local path=$1 root=${2-}
    if [[ -n $root && ${path%/}/ == "$root"/* ]]; then
        echo "is inside the toolchain root $root"
    elif [[ $path != / && -n $root && $root/ == "${path%/}"/* ]]; then
        echo "holds the toolchain root $root"
    else
        system_directory_problem "$path"
    fi
}

# The problem of directory $1 (a resolved path) as where a build symlink
# leads, with the toolchain root at $2: a place the commands may build in and
# bind into the root (place_problem), that nobody else can change.
build_link_problem() {
    local why
    why=$(place_problem "$1" "${2-}")
    [[ -n $why ]] || why=$(unshared_path_problem "$1" unshared)
    [[ -z $why ]] || echo "$why"
}

# The problem of directory $1 as a place where nobody but this user (and
# root) can make, remove or rename what is in it: on the way from / every
# directory, the last included, is root's or this user's, and one that
# others may write is sticky (as /tmp is: they cannot remove or rename what
# is not theirs there). With $2 = "unshared", the last may not be written by
# others at all (they could make the names the commands make there first).
unshared_path_problem() {
    local path prefix="" part owner mode name
    [[ -d $1 ]] || { echo "is not a directory"; return; }
    path=$(readlink -f "$1")
    local -a parts
    IFS=/ read -ra parts <<<"${path#/}"
    for part in "" "${parts[@]}"; do
        [[ -n $part || -z $prefix ]] || continue
        prefix+=${part:+/$part}
        read -r owner mode name <<<"$(stat -c '%u %a %U' "${prefix:-/}")"
        if ((owner != 0 && owner != EUID)); then
            if [[ ${prefix:-/} == "$path" ]]; then echo "belongs to $name, not to you or root"; else echo "is reached through $prefix, which $name owns"; fi
            return
        fi
        ((8#$mode & 8#022)) || continue
        if [[ ${2-} == unshared && ${prefix:-/} == "$path" ]]; then
            echo "can be written by other users (mode $mode)"
            return
        fi
        ((8#$mode & 8#1000)) || { echo "is reached through ${prefix:-/}, which other users can write (mode $mode)"; return; }
    done
}

# The problem of TMPDIR $1 for this user: it must be an absolute path to a
# directory, reached through no symlink that another user owns, where nobody
# else can replace what is made (unshared_path_problem).
tmpdir_problem() {
    local given=$1 prefix="" part owner
    [[ $given == /* ]] || { echo "is a relative path"; return; }
    [[ -d $given ]] || { echo "is not a directory"; return; }
    local -a parts
    IFS=/ read -ra parts <<<"${given#/}"
    for part in "${parts[@]}"; do
        [[ -n $part ]] || continue
        prefix+=/$part
        [[ -L $prefix ]] || continue
        owner=$(stat -c %u "$prefix")
        ((owner == 0 || owner == EUID)) ||
            { echo "leads through $prefix, a symlink that $(stat -c %U "$prefix") owns"; return; }
    done
    unshared_path_problem "$given"
}

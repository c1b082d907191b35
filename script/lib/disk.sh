# shellcheck shell=bash
# Naming a full disk, after a step that failed.

# Prints what is full, when the file system that holds $1 (or its nearest
# existing parent) has next to no space left; nothing otherwise.
disk_full_message() {
    local path=$1 free
    while [[ ! -e $path ]]; do path=$(dirname "$path"); done
    free=$(df -k --output=avail "$path" 2>/dev/null | tail -n 1 | tr -d ' ') || return 0
    [[ $free =~ ^[0-9]+$ ]] || return 0
    ((free < 65536)) || return 0
    printf 'the disk is full: %s' "$(df -h --output=target,avail "$path" | tail -n 1 | awk '{ print $2 " left on " $1 }')"
}

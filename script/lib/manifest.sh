# shellcheck shell=bash
# Reads toolchain.manifest, which says which GCC versions are accepted, where
# each Debian release gets its compilers, and what CI runs. Bash, since the
# set-up reads it on a pristine Debian 12, which has neither Python nor jq.

# (The checkout from where this file lies, with no program run: every
# command sources it, and script/run's every run.)
hello_checkout_dir=${BASH_SOURCE[0]%/*}
[[ ${BASH_SOURCE[0]} == */* ]] || hello_checkout_dir=.
[[ $hello_checkout_dir == /* ]] || hello_checkout_dir=$PWD/$hello_checkout_dir
hello_checkout_dir=${hello_checkout_dir%/script/lib}
hello_manifest_file=$hello_checkout_dir/toolchain.manifest

# Prints the words after KIND of every line of the manifest whose first word
# is KIND ("gcc", "root", "release", "ci"), one line each, in the manifest's
# order, with single blanks between them. Fails when there is none.
manifest() {
    local kind=$1 line words found=1 IFS=$' \t\n'
    while IFS= read -r line || [[ -n $line ]]; do
        read -ra words <<<"${line%%#*}"
        [[ ${#words[@]} -gt 0 && ${words[0]} == "$kind" ]] || continue
        # (A reader that is gone, interrupted, wants no more, and no word
        # of it either.)
        echo "${words[*]:1}" 2>/dev/null || return 1
        found=0
    done <"$hello_manifest_file"
    return "$found"
}

# Prints release CODENAME's words after its codename: VERSION FROM [MAJOR...].
# Fails when the manifest lists no such release.
manifest_release() {
    local codename rest
    while read -r codename rest; do
        [[ $codename == "$1" ]] && { echo "$rest"; return 0; }
    done < <(manifest release)
    return 1
}

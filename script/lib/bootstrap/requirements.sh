# shellcheck shell=bash
# shellcheck disable=SC2154 # (accepted_gcc, min_cmake, with_test: script/bootstrap's)
# The set-up's requirements: each a check, and the package that meets it.
# Needs $accepted_gcc, $min_cmake and the option $with_test.

# (gcc_ready, the check of one GCC, is in script/lib/toolchain-root.sh.)
ready_gcc() {
    local n
    for n in "${accepted_gcc[@]}"; do
        if gcc_ready "$n"; then echo "$n"; fi
    done
}
cmake_ready() {
    local version
    command -v cmake >/dev/null || return 1
    version=$(cmake --version | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p')
    [[ -n $version ]] && printf '%s\n%s\n' "$min_cmake" "$version" | sort -V -C
}
googletest_ready() { [[ -f /usr/src/googletest/CMakeLists.txt ]]; }
have() { command -v "$1" >/dev/null; }
# The judge runs on the distribution's own Python, whatever is first on PATH.
# (The commands' library and the fresh-machine test are written for it too:
# commands_library_ready says whether it is there.)
python_has() { commands_library_ready && /usr/bin/python3 -c "import $1" 2>/dev/null; }

# Prints "package|why" for each tool (not compiler) the options ask for: with
# $1 = missing only those this system lacks, with $1 = all every one (for a
# toolchain root, whose packages are looked up by name).
tools() {
    local scope=$1
    want() {
        local package=$1 why=$2
        shift 2
        if [[ $scope == all ]] || ! "$@"; then echo "$package|$why"; fi
    }
    want cmake "CMake >= $min_cmake configures the build" cmake_ready
    want ninja-build "Ninja runs the build" have ninja
    want googletest "GoogleTest's sources, compiled by each GCC for the tests" googletest_ready
    want python3-pyelftools "the judge reads ELF and DWARF with it" python_has elftools
    want python3-capstone "the judge disassembles with it" python_has capstone
    want python3-zstandard "the judge reads debug information compressed with zstd with it" python_has zstandard
    if ((with_test)); then
        want shellcheck "the lint tests check every shell script with it" have shellcheck
        want clang-format "the lint tests check the C++ formatting with it" have clang-format
        want python3-pyflakes "the lint tests check every Python file with it" python_has pyflakes
        want ccache "the tests cache their own compiles (never the deliverables') with it" have ccache
        want mandoc "the install test lints the manual page with it" have mandoc
        want git "the tests copy the checkout with it" have git
        want devscripts "the hardening test compares its hardening-check with the judgement" have hardening-check
        want blhc "the build-log test checks the compile and link lines with it" have blhc
        # Debian 13's C library breaks Debian 12's libdpkg-perl, which
        # reprotest needs: a Debian 12 system that an earlier set-up mixed
        # with Debian 13 goes without (the test says so, and is skipped).
        if [[ $scope == all ]] || ! host_is_mixed; then
            want reprotest "the reproducibility test varies two builds with it" have reprotest
            want diffoscope-minimal "reprotest shows differences with it" have diffoscope
            want disorderfs "reprotest varies the order of files with it" have disorderfs
            want faketime "reprotest varies the time with it" have faketime
            want hostname "reprotest varies the host and domain names with it" have domainname
        fi
    fi
    unset -f want
}

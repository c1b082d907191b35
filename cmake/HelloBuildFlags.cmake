# The one place the build's flags are written. They go on the interface target
# hello_build_flags, which the deliverables, tests and probes link; the object
# main's own rule and the configure checks run the same options
# (hello_expand_options). Each guarantee flag says why it is there.
set(HELLO_GUARANTEE_OPTIONS
    # ASan and UBSan in every function, the standard library's code that the
    # program instantiates included.
    -fsanitize=address,undefined
    # A canary in every function with an address-exposed local or array.
    -fstack-protector-strong
    # Stack probes, so that a large frame cannot jump the guard page.
    -fstack-clash-protection
    # endbr64 at indirect-branch targets and the IBT and SHSTK property note.
    -fcf-protection=full
    # Position-independent code for the position-independent program.
    -fPIE
    # The optimisation level that keeps every sanitizer check GCC emits; -O1
    # and above drop some of them.
    -Og
    # Debug information: the judge reads the recorded switches and the line
    # table from it, and reports name lines.
    -g
    # Frame pointers, so that sanitizer reports unwind the stack whole.
    -fno-omit-frame-pointer
    # _FORTIFY_SOURCE off: its checked copies of the string functions would
    # hide overflows from ASan.
    -U_FORTIFY_SOURCE
    # The standard library's own bounds and precondition checks.
    -D_GLIBCXX_ASSERTIONS
    # <format> through a wrapper that compiles the formatting core, in the
    # files that ask for it (main.cpp), instrumented, rather than leaving it to
    # the prebuilt library. (A copy in the build tree, so that its path maps
    # like the rest.)
    "-isystem${CMAKE_BINARY_DIR}/source/include"
    # Headers keep the path they were found by. GCC would otherwise name a
    # system header, this one included, by its real path wherever that is
    # shorter: for a checkout CMake sees through an alias (script/run gives
    # one to paths CMake cannot take), a path that the map below misses, so
    # the debug information would differ from path to path, and that Ninja
    # cannot read back from the dependency file.
    -fno-canonical-system-headers
    # Debug information names the build tree as "." so that any two build
    # trees of one checkout produce identical files.
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
# Warnings: no guarantee rests on them. (Format strings checked as Debian's
# build flags ask, which its blhc looks for.)
set(HELLO_WARNING_OPTIONS -Wall -Wextra -Wpedantic -Wformat -Werror=format-security)
set(HELLO_COMPILE_OPTIONS ${HELLO_GUARANTEE_OPTIONS} ${HELLO_WARNING_OPTIONS})
set(HELLO_LINK_OPTIONS
    # The sanitizers' runtimes, libasan.so.8 first.
    -fsanitize=address,undefined
    # A position-independent executable (-fPIE as well, as Debian's build
    # flags spell it and its blhc looks for; the link ignores it).
    -fPIE
    -pie
    # Full RELRO: every symbol bound at start-up, the tables read-only after
    # (spelled apart, as blhc reads them).
    -Wl,-z,relro
    -Wl,-z,now
    # A stack that cannot be executed, whatever an object asks.
    -Wl,-z,noexecstack)

# Built in a toolchain root (the Debian 13 root in which a Debian 12 system
# keeps its compilers; the root names its own path on the host), programs take
# their loader and every library from that root, so that they run on the host
# too. DT_RPATH rather than DT_RUNPATH: it also serves the libraries' own
# dependencies, which would otherwise come from the host's ld.so.cache.
set(hello_toolchain_root "")
if(EXISTS "${HELLO_ROOT_MARKER}")
  file(STRINGS "${HELLO_ROOT_MARKER}" hello_toolchain_root LIMIT_COUNT 1)
endif()
set(HELLO_TOOLCHAIN_ROOT "${hello_toolchain_root}" CACHE PATH
    "The toolchain root's path on the host, where the programs built take their loader and libraries from (empty: the system's own)")
if(HELLO_TOOLCHAIN_ROOT)
  list(APPEND HELLO_LINK_OPTIONS
       "-Wl,--dynamic-linker=${HELLO_TOOLCHAIN_ROOT}/lib64/ld-linux-x86-64.so.2"
       "-Wl,--disable-new-dtags,-rpath,${HELLO_TOOLCHAIN_ROOT}/usr/lib/x86_64-linux-gnu")
endif()

# Sets OUT to the options in ARGN as CMake hands a target's options to the
# compiler: "SHELL:a b" as its words, "LINKER:a,b" (or "LINKER:SHELL:a b")
# through the compiler's linker wrapper flag. For the commands that run the
# compiler with these options directly rather than through a target: the
# object main and the configure checks.
function(hello_expand_options out)
  set(expanded "")
  foreach(option IN LISTS ARGN)
    if(option MATCHES "^LINKER:(SHELL:)?(.*)$")
      if(CMAKE_MATCH_1)
        separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_2}")
      else()
        string(REPLACE "," ";" words "${CMAKE_MATCH_2}")
      endif()
      list(JOIN words "${CMAKE_CXX_LINKER_WRAPPER_FLAG_SEP}" words)
      list(APPEND expanded "${CMAKE_CXX_LINKER_WRAPPER_FLAG}${words}")
    elseif(option MATCHES "^SHELL:(.*)$")
      separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_1}")
      list(APPEND expanded ${words})
    else()
      list(APPEND expanded "${option}")
    endif()
  endforeach()
  set(${out} "${expanded}" PARENT_SCOPE)
endfunction()

# A check that failed for want of space says so, rather than blaming the
# compiler.
function(hello_stop_if_disk_full output)
  if(output MATCHES "No space left on device")
    message(FATAL_ERROR
      "The disk is full: a toolchain check could not write its files in ${CMAKE_BINARY_DIR} "
      "(\"No space left on device\"). Free some space and configure again.")
  endif()
endfunction()

# Stops configuring with a message that says what to do, rather than failing
# later in the middle of the build. The compiler runs directly, with each
# option one argument, so that paths with spaces or quotes stay whole.
function(hello_require_toolchain)
  list(JOIN HELLO_ACCEPTED_GCC_VERSIONS ", " accepted)
  set(hint "Run script/bootstrap, or choose an accepted GCC with CXX=g++-N (or -DCMAKE_CXX_COMPILER=...) in a fresh build directory.")
  if(HELLO_OUTSIDE_ROOT_HINT)
    set(hint "${HELLO_OUTSIDE_ROOT_HINT}")
  endif()
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT major IN_LIST HELLO_ACCEPTED_GCC_VERSIONS)
    message(FATAL_ERROR
      "hello's guarantees are proven with GCC ${accepted} (each with <format>), but the C++ "
      "compiler is ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}). ${hint}")
  endif()

  # A user's flag that switches a sanitizer off would be overridden in silence
  # by the build's own -fsanitize= that follows it; refuse the request instead.
  foreach(origin IN ITEMS CMAKE_CXX_COMPILER_ARG1 CMAKE_CXX_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${${origin}}")
    list(FILTER flags INCLUDE REGEX "^-fno-sanitize=")
    if(flags)
      set(where "the arguments in CXX")
      if(origin STREQUAL "CMAKE_CXX_FLAGS")
        hello_flag_origin(CMAKE_CXX_FLAGS where)
      endif()
      list(JOIN flags " " flags)
      message(FATAL_ERROR
        "${flags} from ${where} asks for sanitizer checks off, which the asan and ubsan "
        "properties forbid (the build's own -fsanitize=address,undefined would otherwise override "
        "it in silence). Drop it from ${where}, in a fresh build directory.")
    endif()
  endforeach()

  # Checks that passed stay passed until the compiler or its flags change.
  set(fingerprint "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_ARG1};${CMAKE_CXX_FLAGS};${CMAKE_EXE_LINKER_FLAGS};${HELLO_COMPILE_OPTIONS};${HELLO_LINK_OPTIONS}")
  if(HELLO_TOOLCHAIN_CHECKED STREQUAL fingerprint)
    return()
  endif()

  # Arguments given in CXX ("g++-14 -fno-sanitize=vptr") reach every compile.
  separate_arguments(user_compile UNIX_COMMAND "${CMAKE_CXX_COMPILER_ARG1} ${CMAKE_CXX_FLAGS}")
  separate_arguments(user_link UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
  hello_expand_options(compile_options ${HELLO_COMPILE_OPTIONS})
  hello_expand_options(link_options ${HELLO_LINK_OPTIONS})
  set(compile "${CMAKE_CXX_COMPILER}" ${user_compile} ${CMAKE_CXX20_STANDARD_COMPILE_OPTION}
              ${compile_options})
  set(dir "${CMAKE_BINARY_DIR}/CMakeFiles/hello-toolchain")
  file(MAKE_DIRECTORY "${dir}")
  set(log "${dir}/checks.log")
  file(WRITE "${log}" "")

  # std::format, with the formatting core compiled into the object rather than
  # left to the prebuilt library, where it would run uninstrumented. Which
  # templates the library keeps prebuilt does not depend on the sanitizers or
  # debug information, which would cost most of the check's time; whether
  # the sanitizers link is the next check's.
  file(WRITE "${dir}/format.cpp" "#define HELLO_FORMAT_CORE_HERE 1\n#include <format>\nint main() { return static_cast<int>(std::format(\"{}\", 1).size()); }\n")
  execute_process(COMMAND ${compile} -fno-sanitize=all -g0 -c "${dir}/format.cpp" -o "${dir}/format.o"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(APPEND "${log}" "${out}")
  hello_stop_if_disk_full("${out}")
  if(failed)
    # With flags of the user's in the compile, they may be what fails it.
    set(yours "")
    if(user_compile)
      list(JOIN user_compile " " yours)
      set(yours " and yours (${yours}; drop them in a fresh build directory to see if they are the cause)")
    endif()
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} does not compile std::format from <format> with the build's flags${yours}; "
      "see ${log}. ${hint}")
  endif()
  execute_process(COMMAND "${CMAKE_NM}" -uC "${dir}/format.o" OUTPUT_VARIABLE undefined
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "std::(__format::|vformat)[^\n]*" prebuilt "${undefined}")
  if(prebuilt)
    list(JOIN prebuilt "\n  " prebuilt)
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER}'s standard library keeps parts of the formatting core prebuilt, "
      "so they would run without sanitizer checks:\n  ${prebuilt}\n${hint}")
  endif()

  file(WRITE "${dir}/link.cpp" "#include <string>\nint main(int argc, char**) { return std::string(argc, 'x').size() == 1 ? 0 : 1; }\n")
  execute_process(COMMAND ${compile} ${user_link} ${link_options} "${dir}/link.cpp" -o "${dir}/link"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(APPEND "${log}" "${out}")
  hello_stop_if_disk_full("${out}")
  if(failed)
    list(JOIN link_options " " link_flags)
    # Symbols that nothing in the link defines come from the compile: a flag
    # of the user's asked for them, not a missing runtime.
    string(REGEX MATCHALL "undefined reference to `[^'\n]+'" undefined "${out}")
    string(REGEX REPLACE "undefined reference to `([^'\n;]+)'" "\\1" undefined "${undefined}")
    list(REMOVE_DUPLICATES undefined)
    set(user_flags ${user_compile} ${user_link})
    if(undefined AND user_flags)
      # The flags that ask for them, where known: -mstack-protector-guard=global
      # reads the canary from a __stack_chk_guard the C library does not define.
      set(asking "")
      if("__stack_chk_guard" IN_LIST undefined)
        list(FILTER user_flags INCLUDE REGEX "^-mstack-protector-guard")
        set(asking "${user_flags}")
      endif()
      if(NOT asking)
        set(asking ${user_compile} ${user_link})
      endif()
      list(JOIN asking " " asking)
      list(JOIN undefined " " undefined)
      message(FATAL_ERROR
        "${CMAKE_CXX_COMPILER} cannot link a program with the build's flags and yours: nothing defines "
        "${undefined}, which code compiled with your ${asking} refers to; see ${log}. Drop ${asking} "
        "from your flags.")
    endif()
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} cannot link a program with the sanitizer and hardening flags "
      "(${link_flags}); see ${log}. Install this GCC's sanitizer runtimes "
      "(Debian: libgcc-N-dev brings libasan8 and libubsan1) and drop conflicting flags such as "
      "-static. ${hint}")
  endif()
  set(HELLO_TOOLCHAIN_CHECKED "${fingerprint}" CACHE INTERNAL "Compiler and flags that passed the checks")
endfunction()

configure_file("${CMAKE_CURRENT_LIST_DIR}/include/format" "${CMAKE_BINARY_DIR}/source/include/format" COPYONLY)
add_library(hello_build_flags INTERFACE)
target_compile_features(hello_build_flags INTERFACE cxx_std_20)
target_compile_options(hello_build_flags INTERFACE ${HELLO_COMPILE_OPTIONS})
target_link_options(hello_build_flags INTERFACE ${HELLO_LINK_OPTIONS})

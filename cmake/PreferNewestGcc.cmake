# Picks the newest installed g++-N of the accepted versions as the C++ compiler
# unless the user chose one (CXX or CMAKE_CXX_COMPILER). Must run before project().
include("${CMAKE_CURRENT_LIST_DIR}/Manifest.cmake")
hello_manifest(gcc HELLO_ACCEPTED_GCC_VERSIONS)

# An empty CXX counts as unset.
if(NOT DEFINED CMAKE_CXX_COMPILER AND "$ENV{CXX}" STREQUAL "")
  set(newest_first "${HELLO_ACCEPTED_GCC_VERSIONS}")
  list(REVERSE newest_first)
  list(TRANSFORM newest_first PREPEND "g++-")
  find_program(HELLO_NEWEST_GXX NAMES ${newest_first}
               DOC "Newest accepted GCC, used when CXX is unset")
  if(HELLO_NEWEST_GXX)
    set(CMAKE_CXX_COMPILER "${HELLO_NEWEST_GXX}")
  endif()
endif()

# On a system whose compilers live in the toolchain root (Debian 12, once set
# up), a configure from outside the root finds none of them: say how to get in.
hello_manifest(root root_words)
list(GET root_words 1 hello_root_path)
hello_manifest(marker HELLO_ROOT_MARKER)
set(HELLO_OUTSIDE_ROOT_HINT "")
if(NOT EXISTS "${HELLO_ROOT_MARKER}" AND EXISTS "${hello_root_path}${HELLO_ROOT_MARKER}")
  set(HELLO_OUTSIDE_ROOT_HINT
      "On this system hello builds in the toolchain root ${hello_root_path}: configure there through "
      "script/shell (script/shell cmake ...), or build and run hello with script/run.")
  string(JOIN "" HELLO_OUTSIDE_ROOT_HINT ${HELLO_OUTSIDE_ROOT_HINT})
  # The compiler chosen, or the one CMake would look for.
  set(chosen "${CMAKE_CXX_COMPILER}")
  if(chosen STREQUAL "" AND NOT "$ENV{CXX}" STREQUAL "")
    separate_arguments(chosen UNIX_COMMAND "$ENV{CXX}")
    list(GET chosen 0 chosen)
  endif()
  if(NOT chosen STREQUAL "" AND NOT IS_ABSOLUTE "${chosen}")
    find_program(hello_chosen_compiler NAMES "${chosen}" NO_CACHE)
    set(chosen "${hello_chosen_compiler}")
  endif()
  if(chosen STREQUAL "" OR NOT EXISTS "${chosen}")
    list(JOIN HELLO_ACCEPTED_GCC_VERSIONS ", " accepted)
    message(FATAL_ERROR "No accepted GCC (${accepted}) is installed outside the toolchain root. "
                        "${HELLO_OUTSIDE_ROOT_HINT}")
  endif()
endif()

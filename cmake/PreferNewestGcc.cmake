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

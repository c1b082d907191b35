# Where the user's own flags come from, so that a build whose judgement fails
# can name the flag that weakened it and where it was set.
#
# Included before project(): on a tree's first configure CMake copies CXXFLAGS
# and LDFLAGS from the environment into the cache, and afterwards nothing
# tells them from a -D. The copy is noted here, as it happens.
foreach(pair IN ITEMS "CXXFLAGS;CMAKE_CXX_FLAGS" "LDFLAGS;CMAKE_EXE_LINKER_FLAGS")
  list(GET pair 0 env)
  list(GET pair 1 var)
  if(NOT DEFINED CACHE{${var}} AND NOT "$ENV{${env}}" STREQUAL "")
    set(HELLO_${var}_COPIED_FROM "${env}" CACHE INTERNAL "Environment variable ${var} was copied from")
    set(HELLO_${var}_COPIED "$ENV{${env}}" CACHE INTERNAL "The value copied")
  endif()
endforeach()

# Sets OUT to where the flags in variable VAR came from, as a user reads it:
# the environment variable configure copied them from, or VAR itself.
function(hello_flag_origin var out)
  set(origin "${var}")
  if(DEFINED HELLO_${var}_COPIED_FROM AND "${${var}}" STREQUAL "${HELLO_${var}_COPIED}")
    set(origin "${HELLO_${var}_COPIED_FROM} (copied into ${var} when this tree was first configured)")
  endif()
  set(${out} "${origin}" PARENT_SCOPE)
endfunction()

# Writes FILE: one line per source of user flags, "ORIGIN<tab>FLAGS".
function(hello_write_flag_origins file)
  set(lines "")
  foreach(var IN ITEMS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS)
    hello_flag_origin(${var} origin)
    string(APPEND lines "${origin}\t${${var}}\n")
  endforeach()
  string(APPEND lines "arguments in CXX (${CMAKE_CXX_COMPILER_ARG1})\t${CMAKE_CXX_COMPILER_ARG1}\n")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
    string(APPEND lines "the build type ${CMAKE_BUILD_TYPE} (CMAKE_CXX_FLAGS_${type})\t${CMAKE_CXX_FLAGS_${type}}\n")
    string(APPEND lines "the build type ${CMAKE_BUILD_TYPE} (CMAKE_EXE_LINKER_FLAGS_${type})\t${CMAKE_EXE_LINKER_FLAGS_${type}}\n")
  endif()
  file(WRITE "${file}" "${lines}")
endfunction()

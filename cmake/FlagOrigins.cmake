# Where the user's own flags and settings come from, so that a build whose
# judgement fails can name the flag that weakened it and where it was set, or,
# where no flag explains it, the settings that differ from the build's own.
#
# Included before project(): on a tree's first configure CMake fills
# CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS from CXXFLAGS and LDFLAGS in the
# environment followed by the _INIT value a toolchain file may set, and
# CMAKE_CXX_STANDARD_LIBRARIES from its _INIT value; afterwards nothing tells
# them from a -D. The copy is noted here, as it happens, and so is every file
# outside CMake's own modules that sets one of these variables (a toolchain
# file, a project include).
set(hello_flag_variables CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_CXX_STANDARD_LIBRARIES)
foreach(type IN ITEMS DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  list(APPEND hello_flag_variables CMAKE_CXX_FLAGS_${type} CMAKE_EXE_LINKER_FLAGS_${type})
endforeach()
set(hello_flag_environment_CMAKE_CXX_FLAGS CXXFLAGS)
set(hello_flag_environment_CMAKE_EXE_LINKER_FLAGS LDFLAGS)
foreach(var IN LISTS hello_flag_variables)
  set(env "${hello_flag_environment_${var}}")
  if(NOT DEFINED CACHE{${var}})
    set(hello_${var}_made_now TRUE)
    set(HELLO_${var}_COPIED_FROM "${env}" CACHE INTERNAL "Environment variable ${var} was copied from")
    set(HELLO_${var}_COPIED "" CACHE INTERNAL "The value copied")
    if(env)
      set(HELLO_${var}_COPIED "$ENV{${env}}" CACHE INTERNAL "The value copied")
    endif()
  endif()
endforeach()
# (A link rule given with -D is in the cache before project(); one that a
# toolchain file sets is seen by the watch below.)
if(DEFINED CACHE{CMAKE_CXX_LINK_EXECUTABLE})
  set_property(GLOBAL PROPERTY hello_set_by_CMAKE_CXX_LINK_EXECUTABLE "-DCMAKE_CXX_LINK_EXECUTABLE")
endif()

function(hello_note_setter var access value file stack)
  string(FIND "${file}" "${CMAKE_ROOT}/" in_cmake)
  if(access STREQUAL "MODIFIED_ACCESS" AND NOT in_cmake EQUAL 0)
    set_property(GLOBAL PROPERTY hello_set_by_${var} "${file}")
  endif()
endfunction()
foreach(var IN LISTS hello_flag_variables ITEMS CMAKE_CXX_LINK_EXECUTABLE)
  variable_watch(${var} hello_note_setter)
  variable_watch(${var}_INIT hello_note_setter)
endforeach()

# Sets OUT to where setting VAR, which CMake may also take from the
# environment variable of the same name, came from.
function(hello_setting_origin var out)
  if(DEFINED ENV{${var}} AND "$ENV{${var}}" STREQUAL "${${var}}")
    set(${out} "from the environment" PARENT_SCOPE)
  else()
    string(CONCAT origin "in this tree's cache (-D${var}, or the environment when the tree was first configured; "
                  "configuring with cmake --fresh drops it)")
    set(${out} "${origin}" PARENT_SCOPE)
  endif()
endfunction()

# Sets OUT to a description of FILE, a file that set one of the variables.
function(hello_describe_file file out)
  set(description "the file ${file}")
  if(CMAKE_TOOLCHAIN_FILE)
    get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" REALPATH)
    get_filename_component(real "${file}" REALPATH)
    if(real STREQUAL toolchain)
      hello_setting_origin(CMAKE_TOOLCHAIN_FILE origin)
      set(description "the toolchain file ${file} (CMAKE_TOOLCHAIN_FILE ${origin})")
    endif()
  endif()
  if(file MATCHES "^-D")
    set(description "${file}")
  endif()
  set(${out} "${description}" PARENT_SCOPE)
endfunction()

# Sets OUT to the lines "ORIGIN<tab>FLAGS" for the flags in variable VAR as a
# user reads them: the environment variable configure copied them from, the
# _INIT value of a toolchain file, a file that set VAR itself, or VAR.
function(hello_flag_sources var out)
  set(lines "")
  get_property(set_by GLOBAL PROPERTY hello_set_by_${var})
  if(hello_${var}_made_now)
    # Made by this configure: remember how, for the configures that follow.
    get_property(init_by GLOBAL PROPERTY hello_set_by_${var}_INIT)
    if(DEFINED CACHE{${var}_INIT})
      set(init_by "-D${var}_INIT")
    endif()
    set(HELLO_${var}_INITIAL "$CACHE{${var}}" CACHE INTERNAL "${var} as its first configure made it")
    set(HELLO_${var}_INIT_BY "${init_by}" CACHE INTERNAL "The file that set ${var}_INIT")
  endif()
  set(copied_into "copied into ${var} when this tree was first configured")
  if(set_by AND NOT "${${var}}" STREQUAL "$CACHE{${var}}")
    hello_describe_file("${set_by}" who)
    string(APPEND lines "${var} as ${who} sets it\t${${var}}\n")
  elseif(DEFINED HELLO_${var}_INITIAL AND "${${var}}" STREQUAL "${HELLO_${var}_INITIAL}")
    set(rest "${${var}}")
    string(STRIP "${HELLO_${var}_COPIED}" copied)
    if(NOT copied STREQUAL "")
      string(APPEND lines "${HELLO_${var}_COPIED_FROM} (${copied_into})\t${copied}\n")
      string(LENGTH "${copied}" length)
      string(SUBSTRING "${rest}" ${length} -1 rest)
    endif()
    string(STRIP "${rest}" rest)
    if(NOT rest STREQUAL "")
      set(who "CMake's defaults")
      if(HELLO_${var}_INIT_BY)
        hello_describe_file("${HELLO_${var}_INIT_BY}" who)
      endif()
      string(APPEND lines "${var}_INIT of ${who}, ${copied_into}\t${rest}\n")
    endif()
  elseif(HELLO_${var}_COPIED_FROM AND "${${var}}" STREQUAL "${HELLO_${var}_COPIED}")
    # (A tree first configured before the _INIT part was noted.)
    string(APPEND lines "${HELLO_${var}_COPIED_FROM} (${copied_into})\t${${var}}\n")
  else()
    string(APPEND lines "${var}\t${${var}}\n")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Sets OUT to where the flags in variable VAR came from, as one phrase.
function(hello_flag_origin var out)
  hello_flag_sources(${var} lines)
  string(REGEX REPLACE "\t[^\n]*\n" ";" origins "${lines}")
  list(FILTER origins EXCLUDE REGEX "^$")
  list(JOIN origins " and " origin)
  set(${out} "${origin}" PARENT_SCOPE)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/Manifest.cmake")
# Environment variables GCC and its linker read (the manifest's
# "environment" lines: NAME CHANGES each).
hello_manifest(environment words)
set(HELLO_GCC_ENVIRONMENT "")
while(words)
  list(POP_FRONT words name changes)
  list(APPEND HELLO_GCC_ENVIRONMENT ${name})
endwhile()

# Writes FILE: one line per source of user flags, "ORIGIN<tab>FLAGS", one
# per setting of the user's that differs from the build's own and may carry
# no flag, "setting<tab>WHAT", and one per variable of GCC's environment set
# when configuring, "environment<tab>NAME=VALUE".
function(hello_write_flag_origins file)
  set(lines "")
  foreach(var IN ITEMS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_CXX_STANDARD_LIBRARIES)
    if(NOT "${${var}}" STREQUAL "")
      hello_flag_sources(${var} sources)
      string(APPEND lines "${sources}")
    endif()
  endforeach()
  string(APPEND lines "arguments in CXX (${CMAKE_CXX_COMPILER_ARG1})\t${CMAKE_CXX_COMPILER_ARG1}\n")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
    foreach(var IN ITEMS CMAKE_CXX_FLAGS_${type} CMAKE_EXE_LINKER_FLAGS_${type})
      get_property(init_by GLOBAL PROPERTY hello_set_by_${var}_INIT)
      set(origin "the build type ${CMAKE_BUILD_TYPE} (${var})")
      if(init_by)
        hello_describe_file("${init_by}" who)
        string(APPEND origin ", from ${var}_INIT of ${who}")
      endif()
      string(APPEND lines "${origin}\t${${var}}\n")
    endforeach()
  endif()

  # Options and libraries that a file outside the project's own (a toolchain
  # file, a project include) adds to every target of the directory.
  set(outside "")
  foreach(var IN ITEMS CMAKE_TOOLCHAIN_FILE CMAKE_PROJECT_INCLUDE_BEFORE CMAKE_PROJECT_INCLUDE
                       CMAKE_PROJECT_hello_INCLUDE_BEFORE CMAKE_PROJECT_hello_INCLUDE
                       CMAKE_PROJECT_TOP_LEVEL_INCLUDES)
    if(${var})
      list(APPEND outside "${var}=${${var}}")
    endif()
  endforeach()
  list(JOIN outside ", " outside)
  foreach(property IN ITEMS LINK_OPTIONS LINK_LIBRARIES)
    get_directory_property(values DIRECTORY "${PROJECT_SOURCE_DIR}" ${property})
    list(REMOVE_DUPLICATES values)
    if(values)
      list(JOIN values " " values)
      string(APPEND lines "the directory's ${property} (set outside this project's files: ${outside})\t${values}\n")
    endif()
  endforeach()

  # A link rule of the user's: the flags it adds, and the rule itself.
  get_property(rule_by GLOBAL PROPERTY hello_set_by_CMAKE_CXX_LINK_EXECUTABLE)
  if(rule_by)
    hello_describe_file("${rule_by}" who)
    set(rule "the link rule CMAKE_CXX_LINK_EXECUTABLE of ${who}")
    separate_arguments(words UNIX_COMMAND "${CMAKE_CXX_LINK_EXECUTABLE}")
    list(FILTER words EXCLUDE REGEX "^(<[A-Z_]+>|-o)$")
    list(JOIN words " " words)
    string(APPEND lines "${rule}\t${words}\n" "setting\t${rule}: ${CMAKE_CXX_LINK_EXECUTABLE}\n")
  endif()

  # Settings that carry no flag of their own, or not only flags. A compiler
  # that is no program but a script can add or drop flags unseen.
  file(REAL_PATH "${CMAKE_CXX_COMPILER}" compiler)
  file(READ "${compiler}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    set(origin "CMAKE_CXX_COMPILER in this tree's cache")
    if(DEFINED ENV{CXX})
      set(origin "CXX in the environment when this tree was configured")
    endif()
    string(APPEND lines "setting\tthe compiler ${CMAKE_CXX_COMPILER} (${origin}), "
                        "a script rather than GCC's own driver, which may add or drop flags of its own\n")
  endif()
  if(CMAKE_TOOLCHAIN_FILE)
    hello_setting_origin(CMAKE_TOOLCHAIN_FILE origin)
    string(APPEND lines "setting\tthe toolchain file ${CMAKE_TOOLCHAIN_FILE} (CMAKE_TOOLCHAIN_FILE ${origin})\n")
  endif()
  if(NOT "${CMAKE_CXX_STANDARD_LIBRARIES}" STREQUAL "")
    hello_flag_origin(CMAKE_CXX_STANDARD_LIBRARIES origin)
    string(APPEND lines "setting\tthe standard libraries CMAKE_CXX_STANDARD_LIBRARIES=${CMAKE_CXX_STANDARD_LIBRARIES} (${origin})\n")
  endif()
  foreach(var IN ITEMS CMAKE_CXX_COMPILER_LAUNCHER CMAKE_CXX_LINKER_LAUNCHER CMAKE_PROJECT_INCLUDE_BEFORE
                       CMAKE_PROJECT_INCLUDE CMAKE_PROJECT_hello_INCLUDE_BEFORE CMAKE_PROJECT_hello_INCLUDE
                       CMAKE_PROJECT_TOP_LEVEL_INCLUDES)
    if(${var})
      hello_setting_origin(${var} origin)
      string(APPEND lines "setting\t${var}=${${var}} ${origin}\n")
    endif()
  endforeach()
  # The judge compares these with the environment of the build it judges.
  foreach(var IN LISTS HELLO_GCC_ENVIRONMENT)
    if(NOT "$ENV{${var}}" STREQUAL "")
      string(APPEND lines "environment\t${var}=$ENV{${var}}\n")
    endif()
  endforeach()
  file(WRITE "${file}" "${lines}")
endfunction()

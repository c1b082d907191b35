# The judge (judge/, a Python package run as `python3 judge`) and the
# Python it runs on. The distribution's own Python is preferred: it sees the
# distribution's pyelftools and capstone, which a pyenv or virtual environment
# first on PATH may not.
find_program(HELLO_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH
             DOC "Python 3 with pyelftools and capstone, for the judge")
if(NOT HELLO_PYTHON)
  find_program(HELLO_PYTHON NAMES python3)
endif()
if(NOT HELLO_PYTHON_JUDGED STREQUAL HELLO_PYTHON)
  execute_process(COMMAND "${HELLO_PYTHON}" -c "import elftools, capstone"
                  RESULT_VARIABLE missing OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT HELLO_PYTHON OR missing)
    message(FATAL_ERROR
      "hello's build properties are checked with Python 3, pyelftools and capstone, which "
      "'${HELLO_PYTHON}' lacks: ${why}Run script/bootstrap (Debian: python3-pyelftools "
      "python3-capstone), or set -DHELLO_PYTHON=/path/to/python3.")
  endif()
  set(HELLO_PYTHON_JUDGED "${HELLO_PYTHON}" CACHE INTERNAL "Python that has the judge's modules")
endif()
# (It is told the compiler, whose start files it reads, and keeps its
# bytecode in the tree, not beside its sources.)
set(HELLO_JUDGE "${HELLO_PYTHON}" -X "pycache_prefix=${CMAKE_BINARY_DIR}/CMakeFiles/judge-bytecode"
    "${PROJECT_SOURCE_DIR}/judge" --compiler "${CMAKE_CXX_COMPILER}")

# What the toolchain links into every program by itself (the C runtime's
# start files, the sanitizers' objects, the libraries the build names): the
# linker's list of the inputs of a link of an empty program with the build's link options
# alone, made once per compiler and options. The judgement refuses any other
# input of hello's link.
set(HELLO_TOOLCHAIN_INPUTS "${CMAKE_BINARY_DIR}/CMakeFiles/hello-toolchain-inputs/empty.inputs")
if(NOT HELLO_TOOLCHAIN_INPUTS_MADE STREQUAL "${CMAKE_CXX_COMPILER};${HELLO_LINK_OPTIONS}"
   OR NOT EXISTS "${HELLO_TOOLCHAIN_INPUTS}")
  get_filename_component(dir "${HELLO_TOOLCHAIN_INPUTS}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/empty.cpp" "int main() { return 0; }\n")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -fPIE -c empty.cpp -o empty.o
                  COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY "${dir}")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" ${HELLO_LINK_OPTIONS} empty.o -o empty
                          -Xlinker --dependency-file=empty.inputs
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out WORKING_DIRECTORY "${dir}")
  if(failed OR NOT EXISTS "${HELLO_TOOLCHAIN_INPUTS}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot link an empty program with the build's link options, "
                        "recording its inputs (-Xlinker --dependency-file=, which GNU ld, gold and lld "
                        "write): ${out}")
  endif()
  set(HELLO_TOOLCHAIN_INPUTS_MADE "${CMAKE_CXX_COMPILER};${HELLO_LINK_OPTIONS}" CACHE INTERNAL
      "Compiler and link options whose own inputs HELLO_TOOLCHAIN_INPUTS records")
endif()
list(APPEND HELLO_JUDGE --toolchain-inputs "${HELLO_TOOLCHAIN_INPUTS}")

# The build's judgement, target TARGET (in `all` with ALL): the judge, with
# the user's flags by origin (HELLO_FLAG_ORIGINS), judges every property of
# program target PROGRAM and the object of OBJECT, and hands them over as
# DIRECTORY/hello and DIRECTORY/main.o only when all hold; it removes both
# first in any case. The deliverables are judged by it, and so are the tests'
# weakened variants, which it must refuse.
function(hello_add_judgement target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "PROGRAM;OBJECT;DIRECTORY" "")
  set(all "")
  if(arg_ALL)
    set(all ALL)
  endif()
  set(what "hello and main.o")
  if(NOT arg_DIRECTORY STREQUAL CMAKE_BINARY_DIR)
    file(RELATIVE_PATH where "${CMAKE_BINARY_DIR}" "${arg_DIRECTORY}")
    string(APPEND what " into ${where}")
  endif()
  file(MAKE_DIRECTORY "${arg_DIRECTORY}")
  # (Globbed when configuring only: a glob re-checked at build time would make
  # every build print, where a build with nothing to do must say nothing.)
  file(GLOB judge_sources "${PROJECT_SOURCE_DIR}/judge/*.py")
  # (Its hand-over writes through the commands' one writer of new files.)
  list(APPEND judge_sources "${PROJECT_SOURCE_DIR}/commands/files.py")
  # The object main comes with the compiler's list of what it read.
  set(compiled "")
  if(arg_OBJECT STREQUAL "main")
    set(compiled --compile-dependencies "${HELLO_MAIN_DEPENDENCY_FILE}" --source "${PROJECT_SOURCE_DIR}/main.cpp")
  endif()
  add_custom_command(
    OUTPUT "${arg_DIRECTORY}/hello" "${arg_DIRECTORY}/main.o"
    COMMAND ${HELLO_JUDGE} --program "$<TARGET_FILE:${arg_PROGRAM}>" --object "$<TARGET_OBJECTS:${arg_OBJECT}>"
            --deliver-to "${arg_DIRECTORY}" --origins "${HELLO_FLAG_ORIGINS}" ${compiled}
    DEPENDS ${arg_PROGRAM} "$<TARGET_OBJECTS:${arg_OBJECT}>" ${judge_sources}
    COMMENT "Judging ${what}"
    VERBATIM)
  add_custom_target(${target} ${all} DEPENDS "${arg_DIRECTORY}/hello" "${arg_DIRECTORY}/main.o")
endfunction()

# Has the link of program TARGET list what it was linked from, for the
# judgement: the linker's dependency file, TARGET_FILE.inputs, which names the
# program and every file the link read. It is removed before each link, so
# that one which exists was written by the link of the program beside it.
# (CMake's own use of the linker's dependency file is off, in CMakeLists.txt:
# it would come later on the command line and replace this one.)
function(hello_record_link_inputs target)
  target_link_options(${target} PRIVATE -Xlinker "--dependency-file=$<TARGET_FILE:${target}>.inputs")
  add_custom_command(TARGET ${target} PRE_LINK
                     COMMAND "${CMAKE_COMMAND}" -E rm -f "$<TARGET_FILE:${target}>.inputs" VERBATIM)
endfunction()

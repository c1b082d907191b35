# The build-property checker (tests/build/check-build-properties) and the
# Python it runs on. The distribution's own Python is preferred: it sees the
# distribution's pyelftools and capstone, which a pyenv or virtual environment
# first on PATH may not.
find_program(HELLO_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH
             DOC "Python 3 with pyelftools and capstone, for the build-property checker")
if(NOT HELLO_PYTHON)
  find_program(HELLO_PYTHON NAMES python3)
endif()
if(NOT HELLO_PYTHON_CHECKED STREQUAL HELLO_PYTHON)
  execute_process(COMMAND "${HELLO_PYTHON}" -c "import elftools, capstone"
                  RESULT_VARIABLE missing OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT HELLO_PYTHON OR missing)
    message(FATAL_ERROR
      "hello's build properties are checked with Python 3, pyelftools and capstone, which "
      "'${HELLO_PYTHON}' lacks: ${why}Run script/bootstrap (Debian: python3-pyelftools "
      "python3-capstone), or set -DHELLO_PYTHON=/path/to/python3.")
  endif()
  set(HELLO_PYTHON_CHECKED "${HELLO_PYTHON}" CACHE INTERNAL "Python that has the checker's modules")
endif()
set(HELLO_CHECKER "${HELLO_PYTHON}" "${PROJECT_SOURCE_DIR}/tests/build/check-build-properties")

# Prints entries of a build tree's CMake cache, read by CMake itself, each
# as "-- NAME=VALUE" (the value empty for an entry the cache lacks): for a
# tree whose configure wrote no CMakeFiles/hello-settings.txt (an older
# checkout's; commands/tree.py), and for the tests, which check the cache
# itself.
#
# usage: cmake -DTREE=DIRECTORY -DNAMES=NAME[;NAME...] -P script/lib/cache-entries.cmake
cmake_minimum_required(VERSION 3.25)
load_cache("${TREE}" READ_WITH_PREFIX cached_ ${NAMES})
foreach(name IN LISTS NAMES)
  message(STATUS "${name}=${cached_${name}}")
endforeach()

# Reads toolchain.manifest (see its head): which GCC versions are accepted,
# where each Debian release gets its compilers, what CI runs.

set(HELLO_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/../toolchain.manifest")
cmake_path(NORMAL_PATH HELLO_MANIFEST)
# A change to it configures the tree again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${HELLO_MANIFEST}")

# hello_manifest(KIND VAR): sets VAR to the words after KIND on the
# manifest's lines that start with KIND, as one list, in the manifest's
# order. Stops configuring when there is none.
function(hello_manifest kind var)
  file(STRINGS "${HELLO_MANIFEST}" lines)
  set(words "")
  set(found FALSE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    string(REGEX REPLACE "[ \t]+" ";" line "${line}")
    list(POP_FRONT line first)
    if("${first}" STREQUAL kind)
      list(APPEND words ${line})
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${HELLO_MANIFEST} has no line starting with '${kind}'")
  endif()
  set(${var} "${words}" PARENT_SCOPE)
endfunction()

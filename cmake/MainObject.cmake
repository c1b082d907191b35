# The object main, compiled by a rule of its own from a copy of main.cpp that
# is named relative to the build tree ("source/main.cpp"). GCC writes the
# source's name into ASan's module name and UBSan's source locations, which no
# prefix map reaches; only a relative name, the same for every checkout and
# build tree, makes main.o and hello bit-identical wherever they are built. A
# name relative to the build tree also keeps the dependency file clear of
# characters (quotes, "*", tabs) that Ninja's depfile syntax cannot carry.
#
# The command is the one CMake would run for an object library: the compiler
# and any arguments in CXX, the user's flags and the build type's, then the
# flag target's options, the language standard and -Werror where asked.
function(hello_add_main_object)
  set(copy "source/main.cpp")
  set(object "CMakeFiles/main.dir/main.cpp.o")
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/${copy}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/main.cpp" "${copy}"
    DEPENDS "${PROJECT_SOURCE_DIR}/main.cpp"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    VERBATIM)

  separate_arguments(user UNIX_COMMAND "${CMAKE_CXX_COMPILER_ARG1} ${CMAKE_CXX_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
    separate_arguments(type_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS_${type}}")
  endif()
  hello_expand_options(options ${HELLO_COMPILE_OPTIONS})
  set(werror "")
  if(CMAKE_COMPILE_WARNING_AS_ERROR)
    set(werror -Werror)
  endif()
  # The compiler's list of what it read, for the judgement: removed first,
  # so that one which exists was written by this compile.
  set(HELLO_MAIN_DEPENDENCY_FILE "${CMAKE_BINARY_DIR}/${object}.d" PARENT_SCOPE)
  # (Ninja makes an output's directory itself; Make does not, and GCC
  # cannot write the dependency file without it.)
  get_filename_component(object_dir "${object}" DIRECTORY)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/${object}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${object_dir}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${object}.d"
    COMMAND "${CMAKE_CXX_COMPILER}" ${user} ${type_flags} ${options}
            ${CMAKE_CXX20_STANDARD_COMPILE_OPTION} ${werror}
            -MD -MT "${object}" -MF "${object}.d" -o "${object}" -c "${copy}"
    DEPENDS "${CMAKE_BINARY_DIR}/${copy}" "${CMAKE_CXX_COMPILER}"
    DEPFILE "${object}.d"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    COMMENT "Building CXX object main from ${copy}"
    VERBATIM)
  add_custom_target(main_compiled DEPENDS "${CMAKE_BINARY_DIR}/${object}")
  add_library(main OBJECT IMPORTED GLOBAL)
  set_target_properties(main PROPERTIES IMPORTED_OBJECTS "${CMAKE_BINARY_DIR}/${object}")
endfunction()

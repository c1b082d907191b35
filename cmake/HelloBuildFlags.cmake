# The one place the build's flags are written. They go on the interface target
# hello_build_flags, which the deliverables, tests and probes link.
#
# -Og keeps every sanitizer check GCC emits; -O1 and above drop some of them.
# _FORTIFY_SOURCE stays off: its checked copies hide overflows from ASan.
set(HELLO_COMPILE_OPTIONS
    -fsanitize=address,undefined
    -fstack-protector-strong
    -fstack-clash-protection
    -fcf-protection=full
    -fPIE
    -Og
    -g
    -fno-omit-frame-pointer
    -U_FORTIFY_SOURCE
    -D_GLIBCXX_ASSERTIONS
    # Debug information names the build tree as "." so that any two build
    # trees of one checkout produce identical files.
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=."
    -Wall
    -Wextra
    -Wpedantic)
set(HELLO_LINK_OPTIONS
    -fsanitize=address,undefined
    -pie
    LINKER:-z,relro,-z,now
    LINKER:-z,noexecstack)

include(CheckCXXSourceCompiles)

# Stops configuring with a message that says what to do, rather than failing
# later in the middle of the build.
function(hello_require_toolchain)
  set(install_hint "Run script/bootstrap, or choose a GCC 13 or newer with CXX=g++-14 (or -DCMAKE_CXX_COMPILER=...) in a fresh build directory.")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    message(FATAL_ERROR
      "hello needs GCC 13 or newer (for <format>), but the C++ compiler is "
      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}). ${install_hint}")
  endif()

  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
    #include <format>
    #if !defined(__cpp_lib_format)
    #error no std::format
    #endif
    int main() { return std::format("").size(); }
  ]] HELLO_HAVE_FORMAT)
  if(NOT HELLO_HAVE_FORMAT)
    unset(HELLO_HAVE_FORMAT CACHE)  # check again on the next configure
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} does not provide std::format in <format>. ${install_hint}")
  endif()

  list(JOIN HELLO_COMPILE_OPTIONS " " CMAKE_REQUIRED_FLAGS)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${HELLO_LINK_OPTIONS})
  check_cxx_source_compiles([[
    #include <string>
    int main(int argc, char**) { return std::string(argc, 'x').size() == 1 ? 0 : 1; }
  ]] HELLO_SANITIZERS_LINK)
  if(NOT HELLO_SANITIZERS_LINK)
    unset(HELLO_SANITIZERS_LINK CACHE)
    list(JOIN HELLO_LINK_OPTIONS " " link_flags)
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} cannot link a program with the sanitizer and hardening flags "
      "(${link_flags}); see CMakeFiles/CMakeError.log. Install this GCC's sanitizer runtimes "
      "(Debian: libgcc-N-dev brings libasan8 and libubsan1) and drop conflicting flags such as "
      "-static. ${install_hint}")
  endif()
endfunction()

add_library(hello_build_flags INTERFACE)
target_compile_features(hello_build_flags INTERFACE cxx_std_20)
target_compile_options(hello_build_flags INTERFACE ${HELLO_COMPILE_OPTIONS})
target_link_options(hello_build_flags INTERFACE ${HELLO_LINK_OPTIONS})

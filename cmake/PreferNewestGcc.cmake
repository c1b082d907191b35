# Picks the newest installed g++-N (13 or later) as the C++ compiler unless the
# user chose one (CXX or CMAKE_CXX_COMPILER). Must run before project().
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(HELLO_NEWEST_GXX NAMES g++-16 g++-15 g++-14 g++-13
               DOC "Newest GCC with <format>, used when CXX is unset")
  if(HELLO_NEWEST_GXX)
    set(CMAKE_CXX_COMPILER "${HELLO_NEWEST_GXX}")
  endif()
endif()

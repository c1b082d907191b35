// Included before every source file of the build (-include). libstdc++ marks
// templates it ships prebuilt as extern, so their code comes from the shared
// library, uninstrumented; from GCC 16 that includes the formatting core
// behind std::format. Turning the declarations off makes each instantiation
// compile here, with the build's sanitizer and hardening flags.
#include <bits/c++config.h>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0

// The earlier build's switch, kept as the benchmark's baseline: included
// before every source (-include), it turns off all of libstdc++'s extern
// template declarations (strings, streams and locales too), so that every
// template the source uses is instantiated here.
#include <bits/c++config.h>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0

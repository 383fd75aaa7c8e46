// libstdc++ 12's std::stable_sort calls its own std::get_temporary_buffer, which it marks deprecated;
// clang reports that inside the library's header at each instantiation. Read that header first with
// the warning off there, so a deprecated call of the tree's own code still fails the build.
#pragma once
#if defined(__clang__) && __has_include(<bits/stl_tempbuf.h>)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif

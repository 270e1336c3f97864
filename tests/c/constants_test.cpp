// The same checks as constants_test.c, compiled as C++. The header comes
// first, under the strict warnings of the build; the C test code after it
// keeps its C-style casts.
#include "uhf.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wold-style-cast"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuseless-cast"
#endif
#endif
#include "constants_test.c"

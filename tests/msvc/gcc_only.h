// Included before each library source in the MSVC-mode syntax check. Clang
// accepts GCC's builtins and attributes in MSVC mode too; MSVC does not, so
// any use of them in the library is an error here. The compiler's own
// headers use them, so they are read first.
#include <cstddef>
#include <cstdint>
#include <intrin.h>
#if defined(__SSE2__)
#  include <emmintrin.h>
#endif
#pragma GCC poison __attribute__ __builtin_expect __builtin_unreachable __builtin_assume_aligned
#pragma GCC poison __builtin_ctz __builtin_ctzl __builtin_ctzll __builtin_clz __builtin_clzl
#pragma GCC poison __builtin_clzll __builtin_popcount __builtin_popcountll __builtin_prefetch
#pragma GCC poison __builtin_bswap16 __builtin_bswap32 __builtin_bswap64
#pragma GCC poison __builtin_memcpy __builtin_memmove __builtin_memset

// SPDX-License-Identifier: MIT
// The few compiler intrinsics the library uses, for GCC and Clang (their
// builtins) and for MSVC (its intrinsics), so the sources build with either.
#ifndef ZORVANE_INTRINSICS_HPP
#define ZORVANE_INTRINSICS_HPP

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__GNUC__)
#  include <intrin.h>
#  include <stdlib.h>
#  include <string.h>
#endif

namespace zorvane {

#if defined(_MSC_VER) && !defined(__GNUC__)

// MSVC has no branch hint before C++20's [[unlikely]].
#  define ZORVANE_UNLIKELY(condition) (condition)

// The number of zero bits below x's lowest set bit; x is not 0.
inline unsigned trailing_zeros(unsigned x)
{
    unsigned long position;
    _BitScanForward(&position, x);
    return static_cast<unsigned>(position);
}

// The same for a 64-bit x, as a size: no widening after the count.
inline std::size_t trailing_zeros64(std::uint64_t x)
{
    unsigned long position;
    _BitScanForward64(&position, x);
    return position;
}

inline std::uint64_t byte_swap64(std::uint64_t x) { return _byteswap_uint64(x); }

// N bytes, N a constant: MSVC turns a memcpy of a small constant size into
// a single move.
template <std::size_t N> inline void copy_bytes(void *dst, const void *src) { memcpy(dst, src, N); }

#else

#  define ZORVANE_UNLIKELY(condition) __builtin_expect(!!(condition), 0)

inline unsigned trailing_zeros(unsigned x) { return static_cast<unsigned>(__builtin_ctz(x)); }

// On x86-64 written out: the builtin's result is an int, which GCC widens
// again with an instruction of its own (and clears the register first),
// though the count is already a 64-bit number. On processors without it,
// tzcnt runs as bsf, which gives the same count for an x that is not 0.
inline std::size_t trailing_zeros64(std::uint64_t x)
{
#  if defined(__x86_64__)
    std::uint64_t position;
    __asm__("tzcnt %1, %0" : "=r"(position) : "rm"(x) : "cc");
    return position;
#  else
    return static_cast<std::size_t>(__builtin_ctzll(x));
#  endif
}

inline std::uint64_t byte_swap64(std::uint64_t x) { return __builtin_bswap64(x); }

// The builtin of a constant size is a single move, never a library call:
// the library links no C runtime, so it cannot call memcpy.
template <std::size_t N> inline void copy_bytes(void *dst, const void *src)
{
    __builtin_memcpy(dst, src, N);
}

#endif

} // namespace zorvane

#endif

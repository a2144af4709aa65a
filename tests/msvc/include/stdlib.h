// Stand-in for the MSVC C runtime header, for the MSVC-mode syntax check
// only: the declaration MSVC's own header gives.
#pragma once
extern "C" unsigned __int64 __cdecl _byteswap_uint64(unsigned __int64);

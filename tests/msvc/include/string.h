// Stand-in for the MSVC C runtime header, for the MSVC-mode syntax check
// only: the declaration MSVC's own header gives.
#pragma once
#include <stddef.h>
extern "C" void *__cdecl memcpy(void *, const void *, size_t);

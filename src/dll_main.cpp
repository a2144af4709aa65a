// SPDX-License-Identifier: MIT
// Windows entry point: the library has nothing to set up or tear down, so
// every process and thread attach and detach is simply accepted.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

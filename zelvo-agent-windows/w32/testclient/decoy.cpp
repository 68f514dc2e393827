// Test peer: a library that carries the name of a system library the binding
// layer loads (cryptui.dll) and lies beside the test program, where an
// ordinary load would look first. It exports nothing of the real one.
#include <windows.h>

extern "C" __declspec(dllexport) int ZelvoDecoy() { return 1; }

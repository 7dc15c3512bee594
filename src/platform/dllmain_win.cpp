// Entry point of the Windows DLL. The library keeps no per-thread state, so the loader need not
// call it for every thread that starts or ends.

#include <windows.h>

// C linkage, or the C runtime would silently call its own default entry point instead.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}

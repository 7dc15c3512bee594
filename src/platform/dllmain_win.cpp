// Entry point of the Windows DLL. The library's only per-thread state (the store's settings
// objects) is QThreadStorage's, which Qt releases itself, so the loader need not call it for every
// thread that starts or ends. Nothing of libcurl is set up or released here: the transfers and the
// shared TLS session cache end with the application object (TumoExitGuard).

#include <windows.h>

// C linkage, or the C runtime would silently call its own default entry point instead.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}

// Images 3, 4, 6 and 7: the runtime's helper libraries. Each is a real DLL
// with version information and one export answering its version number
// (QB_LIBRARY_VERSION, major in the high word).
#include <windows.h>

extern "C" {

__declspec(dllexport) DWORD QbLibraryVersion(void) { return QB_LIBRARY_VERSION; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"

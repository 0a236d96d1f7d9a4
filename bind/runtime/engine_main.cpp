// Image 5, QBENGINE.DLL: the storage engine, the block cache and the file
// layer linked into one DLL. Its exports are the published names those
// libraries define (qbengine.def, generated at build time by
// engine_exports.cmake); this file only gives the DLL its entry point.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

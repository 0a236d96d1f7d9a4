// Image 2, the runtime resource library: a DLL of placeholder fields that the
// binder overwrites with the solution's values (resource library name,
// extension in one- and two-byte characters, primary file, options block).
//
// Every field is 64-byte aligned and at most 64 bytes long. Section data
// starts on a 512-byte file boundary, so each field sits at a multiple of 64
// in the file and can never straddle a multiple of 8000, the writer's chunk
// size. The fields are writable, volatile and externally visible, so the
// compiler neither folds their contents into code nor pools them with equal
// strings. Each placeholder is distinct beyond its marker.
#include <windows.h>

#include "bind/runtime/resource_library.h"

extern "C" {

alignas(64) volatile char gLibraryName[16] = "QBRSRC.DLL";

// Length byte 31, then "UFSS56789" and 22 more placeholder characters.
alignas(64) volatile unsigned char gPrimaryName[32] = {
    0x1F, 'U', 'F', 'S', 'S', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
    'G',  'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V'};

// Laid out as an options block: length 39, key length 4, key "UFST", check
// value 4 + 'U' + 'F' + 'S' + 'T' = 326 (big-endian at 34), kiosk 0.
alignas(64) volatile unsigned char gOptions[40] = {
    0x27, 0x00, 0x04, 'U', 'F', 'S', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0,    0,    0,    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x46, 0, 0};

alignas(64) volatile char gExtension[8] = ".USR";
alignas(64) volatile char gFilterPattern[8] = "*.USR";
alignas(64) volatile char gFilterName[40] = "Quillbase solution files (*.USR)";
alignas(64) volatile char gNewFileName[16] = "Untitled.USR";
alignas(64) volatile char gBackupName[16] = "Backup.USR";
alignas(64) volatile char gExtensionNote[48] = "Every file of this solution ends in .USR";
alignas(64) volatile wchar_t gWideExtension[8] = L".USR";
alignas(64) volatile wchar_t gWideFilter[8] = L"*.USR";

__declspec(dllexport) const volatile void* QbResField(int id) {
  switch (id) {
    case kQbResLibraryName: return gLibraryName;
    case kQbResPrimaryName: return gPrimaryName;
    case kQbResOptions: return gOptions;
    case kQbResExtension: return gExtension;
    case kQbResFilterPattern: return gFilterPattern;
    case kQbResFilterName: return gFilterName;
    case kQbResNewFileName: return gNewFileName;
    case kQbResBackupName: return gBackupName;
    case kQbResExtensionNote: return gExtensionNote;
    case kQbResWideExtension: return gWideExtension;
    case kQbResWideFilter: return gWideFilter;
    default: return nullptr;
  }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"

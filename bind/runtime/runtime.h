// The runtime executable's own interface between its files: the values read
// from the resource library, the engine as QBENGINE.DLL exports it, what the
// runtime found in the solution's database files, the extension's
// registration, the window and the report.
//
// Image 1 links none of the engine: every engine call goes through the
// entry points looked up in QBENGINE.DLL (EngineCalls). The engine's headers
// are included for their types only.
#ifndef QB_BIND_RUNTIME_RUNTIME_H
#define QB_BIND_RUNTIME_RUNTIME_H

#include <windows.h>

#include <stdint.h>

#include "bind/runtime/resource_library.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "osfile/osfile.h"

// ---- Values of the resource library (runtime_values.cpp) --------------------

struct RuntimeValues {
  char folder[MAX_PATH];    // the executable's own folder, ending in a backslash
  char program[MAX_PATH];   // the executable's full path
  char libraryFile[16];     // the name the library is loaded by
  char title[32];
  char heading[32];
  char libraryName[16];     // the library's own name field
  char primaryName[32];
  char texts[kQbResWideFilter + 1][64];  // kQbResExtension .. kQbResWideFilter
  uint8_t options[40];
  int keyLength;
  bool checkValid;
  bool kiosk;
  char error[400];
};

extern RuntimeValues gValues;

// Fills gValues from the executable's own fields and its resource library;
// false with gValues.error set when the library cannot be used.
bool LoadValues();

// ---- The engine in QBENGINE.DLL (runtime_engine.cpp) ------------------------

struct EngineCalls {
  HMODULE module;
  decltype(&OSInitSupport) osInitSupport;
  decltype(&OSStopSupport) osStopSupport;
  decltype(&OSExists) osExists;
  decltype(&ToAnsi) toAnsi;
  decltype(&ToMacRoman) toMacRoman;
  decltype(&InitCachePart1) initCachePart1;
  decltype(&InitCachePart2) initCachePart2;
  decltype(&DisposeCache) disposeCache;
  decltype(&InitKORV) initKorv;
  decltype(&DisposeKORV) disposeKorv;
  decltype(&LocalOpen) localOpen;
  decltype(&LocalClose) localClose;
  decltype(&LocalGetNewId) localGetNewId;
  decltype(&LocalFreeId) localFreeId;
  decltype(&LocalGet) localGet;
  decltype(&LocalNext) localNext;
  decltype(&LocalGetPtr) localGetPtr;
  decltype(&LocalSetPtr) localSetPtr;
  decltype(&LocalBigGet) localBigGet;
  decltype(&SetFatalHooks) setFatalHooks;
  decltype(&FatalErrorNumber) fatalErrorNumber;
};

extern EngineCalls gEngine;

// Loads QBENGINE.DLL from the executable's folder, looks up every entry point
// and starts the engine as the binder does (file layer, cache stage 1, engine,
// cache stage 2). False with a message for the user in `error`.
bool StartEngine(char* error, size_t errorSize);
// Disposes the engine and stops the file layer; the DLL stays loaded.
void StopEngine();
// The error number that halted the engine, 0 while it runs.
int16_t EngineHalt();

// ---- What the runtime found (runtime_solution.cpp) -----------------------

enum FileKeyState { kKeyNotChecked = 0, kKeyAccepted, kKeyRefused, kKeyNone };
enum FileOpenState { kFileNotOpened = 0, kFileOpened, kFileMissing, kFileOpenFailed };
enum ReferenceState {
  kReferenceUnchecked = 0, // not looked for: the engine halted first
  kReferenceFound,         // the file exists (and was opened unless too many were)
  kReferenceMissing,       // no file of that name in the runtime's folder
  kReferenceBadName,       // the stored path ends in no plain file name
  kReferenceUnreadable     // the entry's paths cannot be read
};

enum {
  kMaxSolutionFiles = 32,
  kMaxReferences = 512,
  kMaxNodesPerFile = 4000,  // shown items of one file; the rest are counted
  kShownValueBytes = 256
};

// One item of a file's key hierarchy as the window shows it.
struct ViewNode {
  int32_t parent;  // index of the enclosing sub-level's node, -1 at the file's root
  char* text;      // owned
};

struct DatabaseView {
  char name[kOSNameSize];  // ANSI
  FileSpec spec;
  FileOpenState open;
  int16_t openCode;        // LocalOpen's result when it failed
  FileKeyState key;
  uint32_t records;        // as the tree holds them, the version record not counted
  uint32_t subLevels;
  ViewNode* nodes;
  int32_t nodeCount;
  int32_t nodeCapacity;
  uint32_t itemsNotShown;
};

struct ReferenceView {
  uint8_t macName[kOSNameSize];  // the same, length-prefixed Mac Roman
  char name[kOSNameSize];   // the file the entry leads to (ANSI), as looked for
  char path[kOSNameSize];   // the stored path it was taken from (ANSI)
  ReferenceState state;
  int file;                 // index into SolutionView::files, -1 when none
};

struct SolutionView {
  DatabaseView files[kMaxSolutionFiles];
  int fileCount;
  ReferenceView* references;
  int referenceCount;
  int referencesNotListed;
  bool hasReferenceTable;
  int16_t fatalError;      // the engine halted with this number
  int fatalFile;           // on this file (index), -1 when not known
  char message[600];       // the one message for the user, "" when none
};

// Opens the primary file (`spec`, ANSI `name`), checks its options record,
// reads its key hierarchy and reference table and does the same for every
// file the table leads to. Nothing is written. The engine must be started.
void ReadSolution(const FileSpec* spec, const char* name, SolutionView* view);
void FreeSolution(SolutionView* view);

// Text forms the window and the report share.
const char* KeyStateText(FileKeyState state);       // accepted, refused, none
const char* ReferenceStateText(ReferenceState state);

// ---- The extension's registration (runtime_registration.cpp) ---------------

enum RegistrationState {
  kRegistrationWritten = 1,  // both values written for this user
  kRegistrationPresent,      // already registered for this runtime: nothing written
  kRegistrationOther,        // registered for another program: left alone
  kRegistrationFailed,       // the values could not be written
  kRegistrationNoExtension   // the extension field holds no usable extension
};

struct Registration {
  RegistrationState state;
  char extensionKey[300];    // the key written, "HKCU\Software\Classes\.EXT"
  char extensionValue[64];   // its default value
  char commandKey[300];      // "HKCU\...\CLASS\shell\open\command"
  char commandValue[MAX_PATH + 16];
  char note[400];            // a sentence for the window
};

// Registers the extension (".EXT", as the resource library holds it) for the
// current user so that a double-click opens its files with `program`.
void RegisterExtension(const char* extension, const char* program, Registration* out);

// ---- Window and report (runtime_window.cpp, runtime_report.cpp) ------------

// Creates the main window (not shown); null when it cannot be made.
HWND CreateRuntimeWindow(HINSTANCE instance, const SolutionView* view,
                         const Registration* registration);
// Runs the message loop until the window is gone.
int RunRuntimeWindow(HWND window);

// Writes the report; answers the exit code.
int WriteReport(const char* path, HWND window, bool loaded, const SolutionView* view,
                const Registration* registration, int status);

#endif

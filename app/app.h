// The Windows program: its application-wide values, the start-up and
// shutdown of the system, the Binding Options dialog and its file list.
// binder.exe is entry.cpp over this library; the tests drive the same code
// in-process.
#ifndef QB_APP_APP_H
#define QB_APP_APP_H

#include <windows.h>

#include <shellapi.h>

#include "bind/job.h"

enum {
  kDeferredInitMessage = 1690,  // posted by the dialog to itself when created
  kIdentifierCount = 200,       // cursor identifiers given to the engine
  kFileDialogBufferSize = 520,
  kListTabStop = 150,           // dialog units; beyond the list's 126-unit width
  kMaxShortcutSteps = 20,
  kMeasureLimit = 255           // characters read when measuring a field
};

#define kDialogClassName "ZAZivaza"
#define kDialogTemplateName "ZAZIVAZA"

// Application-wide values, each set once (the tests set them directly).
typedef struct AppState {
  HINSTANCE instance;       // where every resource is found
  const char* commandLine;  // the text after the program's own path
  HWND mainWindow;          // the dialog, once the engine is started
  DWORD windowsVersion;     // GetVersion()
  int shortNames;           // 16-bit Windows host: 8.3 names, old registry calls
} AppState;

extern AppState gApp;

// Major version of Windows: the low byte of the version.
int WindowsMajorVersion(DWORD version);

// --- entry and shutdown (startup.cpp) ---------------------------------------

// The program from start to exit code: loads the 3-D controls, registers the
// class, creates and shows the dialog, starts the file layer, cache and
// engine, runs the message loop, shuts down.
int RunBinder(HINSTANCE instance, HINSTANCE previous, const char* commandLine, int show);

// The optional 3-D control library, loaded only below Windows 4. Calls
// through an absent entry point do nothing and answer 0.
int Load3DControls(HINSTANCE instance);
int Ctl3dAutoSubclassCall(HINSTANCE instance);
int Ctl3dSubclassDlgExCall(HWND window, DWORD flags);
void Release3DControls(HINSTANCE instance);

// Registers the window class of the dialog. False when registration failed.
int RegisterDialogClass(HINSTANCE instance, int majorVersion);

// The engine's fatal-error routes: both post WM_DESTROY to the main window,
// so the program ends once control is back in the message loop.
void InstallFatalErrorHook(void);  // the engine's and the cache's FatalEngineError
void PostDestroyToMainWindow(void);  // the file layer's callback

// --- the Binding Options dialog (dialog.cpp) --------------------------------

LRESULT CALLBACK BindingOptionsWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void UpdateButtons(HWND dialog);

// The default binding key: the per-user setting, else string 26. Never fails.
void ReadDefaultBindingKey(char* key, int size);
#define kSettingsKey "Software\\Quillbase\\Solution Binder"
#define kDefaultKeyValue "DefaultBindingKey"

// --- the file list (file_list.cpp) ------------------------------------------

int CountPaths(const char* text);
// The n-th path (from 1) of the text: name (256 bytes) and full path (260
// bytes). False when there is none, or when it does not fit those buffers.
int ExtractPath(int n, const char* text, char* name, char* path);
void AddFileToList(HWND dialog, int n, const char* text, int callerRedraws);
void SetDefaultSolutionName(HWND dialog, const char* entryText);
void AddFileDialog(HWND dialog, int titleId);
void AddDroppedFiles(HWND dialog, HDROP drop);

// --- the Bind command (bind_command.cpp) ------------------------------------

// Reads and checks the fields; on success the job is built (the caller frees
// it with FreeBindJob). A refusal has already been shown.
int CollectAndCheck(HWND dialog, BindJob* job);
// The bind hooks of this program: the bind error as the "Caution" box.
void InstallBindHooks(void);
void ShowCaution(HWND owner, int textId);

#endif

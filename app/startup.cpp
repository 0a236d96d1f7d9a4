// Start-up, message loop and shutdown of the program; the optional 3-D
// control library; the dialog's window class; the engine's fatal-error route.
#include <windows.h>

#include <objbase.h>

#include "app/app.h"
#include "app/resources/resource_ids.h"
#include "bind/driver.h"
#include "cache/cache.h"
#include "cache/fatal.h"
#include "korv/korv.h"
#include "osfile/osfile.h"

AppState gApp;

namespace {

// The 3-D control library's entry points, looked up by name; null when the
// library is not loaded or lacks one.
typedef BOOL(WINAPI* InstanceCall)(HINSTANCE);
typedef BOOL(WINAPI* SubclassDlgExCall)(HWND, DWORD);

struct Ctl3dLibrary {
  HMODULE module;
  InstanceCall registerCall;      // "Ctl3dRegister"
  InstanceCall autoSubclass;      // "Ctl3dAutoSubclass"
  InstanceCall unregisterCall;    // "Ctl3dUnregister"
  SubclassDlgExCall subclassDlgEx;  // "Ctl3dSubclassDlgEx"
};

Ctl3dLibrary gCtl3d;

template <typename T>
T EntryPoint(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

void OnFatalEngineError(void* /*context*/, CacheFile* /*file*/, int32_t /*reserved*/, int16_t /*error*/) {
  PostDestroyToMainWindow();
}

// Offers each message to the dialog's keyboard handling first. Returns the
// exit code carried by WM_QUIT.
int RunMessageLoop(HWND dialog) {
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageA(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  return static_cast<int>(message.wParam);
}

}  // namespace

int WindowsMajorVersion(DWORD version) { return LOBYTE(LOWORD(version)); }

int Load3DControls(HINSTANCE instance) {
  if (WindowsMajorVersion(gApp.windowsVersion) >= 4) return 0;
  HMODULE module = LoadLibraryA("CTL3D32.DLL");
  if (module == nullptr) return 0;
  gCtl3d.module = module;
  gCtl3d.registerCall = EntryPoint<InstanceCall>(module, "Ctl3dRegister");
  gCtl3d.autoSubclass = EntryPoint<InstanceCall>(module, "Ctl3dAutoSubclass");
  gCtl3d.unregisterCall = EntryPoint<InstanceCall>(module, "Ctl3dUnregister");
  gCtl3d.subclassDlgEx = EntryPoint<SubclassDlgExCall>(module, "Ctl3dSubclassDlgEx");
  return gCtl3d.registerCall != nullptr ? gCtl3d.registerCall(instance) : 0;
}

int Ctl3dAutoSubclassCall(HINSTANCE instance) {
  return gCtl3d.autoSubclass != nullptr ? gCtl3d.autoSubclass(instance) : 0;
}

int Ctl3dSubclassDlgExCall(HWND window, DWORD flags) {
  return gCtl3d.subclassDlgEx != nullptr ? gCtl3d.subclassDlgEx(window, flags) : 0;
}

void Release3DControls(HINSTANCE instance) {
  if (gCtl3d.unregisterCall == nullptr) return;
  gCtl3d.unregisterCall(instance);
  FreeLibrary(gCtl3d.module);
  gCtl3d = Ctl3dLibrary{};
}

int RegisterDialogClass(HINSTANCE instance, int majorVersion) {
  WNDCLASSEXA windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = BindingOptionsWindowProc;
  windowClass.cbWndExtra = DLGWINDOWEXTRA;  // the dialog manager keeps its data there
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_BINDER));
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kDialogClassName;
  if (majorVersion >= 4) {
    windowClass.hIconSm = static_cast<HICON>(
        LoadImageA(instance, MAKEINTRESOURCEA(IDI_BINDER), IMAGE_ICON, 16, 16, 0));
  }
  return RegisterClassExA(&windowClass) != 0;
}

void InstallFatalErrorHook(void) {
  FatalHooks hooks = {OnFatalEngineError, nullptr};
  SetFatalHooks(&hooks);
}

void PostDestroyToMainWindow(void) {
  if (gApp.mainWindow != nullptr) PostMessageA(gApp.mainWindow, WM_DESTROY, 0, 0);
}

int RunBinder(HINSTANCE instance, HINSTANCE previous, const char* commandLine, int show) {
  gApp.windowsVersion = GetVersion();
  Load3DControls(instance);
  Ctl3dAutoSubclassCall(instance);
  if (previous == nullptr) RegisterDialogClass(instance, WindowsMajorVersion(gApp.windowsVersion));
  gApp.instance = instance;
  gApp.commandLine = commandLine != nullptr ? commandLine : "";

  // The dialog's deferred initialisation waits in the queue until the loop
  // runs, by which time the engine is ready.
  HWND dialog = CreateDialogParamA(instance, kDialogTemplateName, nullptr, nullptr, 0);
  if (dialog == nullptr) return 0;
  ShowWindow(dialog, show);

  InstallFatalErrorHook();
  InstallBindHooks();
  OSInitSupport(PostDestroyToMainWindow, dialog);
  if (!InitCachePart1()) return 0;
  if (!InitKORV(kIdentifierCount)) return 0;
  if (!InitCachePart2()) return 0;
  gApp.mainWindow = dialog;

  int exitCode = RunMessageLoop(dialog);

  DisposeKORV();
  OSStopSupport();
  Release3DControls(instance);
  CoUninitialize();
  return exitCode;
}

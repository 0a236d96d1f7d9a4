// Image 1, the runtime executable. It loads its resource library from its
// own folder, by the name the binder wrote into it, reads the solution's
// primary file, extension and options block from the library, and shows a
// window titled with the solution name that states them; in kiosk mode the
// window covers the screen and has no caption. Escape closes it.
//
//   RUNTIME.EXE --report FILE   writes the values and the window's title and
//                               style to FILE and exits (for tests)
//
// The placeholder fields below are overwritten by the binder in the file.
// Each is 64-byte aligned and at most 64 bytes, so none straddles a multiple
// of 8000 (the writer's chunk size) in the file; they are writable, volatile
// and externally visible so the compiler keeps them as they are and reads
// them at run time.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bind/runtime/resource_library.h"
#include "common/byte_order.h"

extern "C" {
alignas(64) volatile char gResourceLibraryName[16] = "QBRSRC.DLL";
// The solution name, twice: the window title and the heading of its text.
alignas(64) volatile char gSolutionTitle[32] = "UFSN567890abcdefghijklmnopqrstu";
alignas(64) volatile char gSolutionHeading[32] = "UFSN567890ABCDEFGHIJKLMNOPQRSTU";
}

namespace {

const char kWindowClass[] = "QbRuntimeWindow";

struct RuntimeValues {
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

RuntimeValues gValues;

void CopyText(const volatile char* field, size_t fieldSize, char* out, size_t outSize) {
  size_t i = 0;
  while (i + 1 < outSize && i < fieldSize && field[i] != 0) {
    out[i] = field[i];
    ++i;
  }
  out[i] = 0;
}

void CopyWideText(const volatile wchar_t* field, size_t fieldSize, char* out, size_t outSize) {
  size_t i = 0;
  while (i + 1 < outSize && i < fieldSize && field[i] != 0) {
    out[i] = field[i] < 0x80 ? static_cast<char>(field[i]) : '?';
    ++i;
  }
  out[i] = 0;
}

// Fills gValues from the resource library; false with gValues.error set when
// it cannot be loaded.
bool LoadValues() {
  RuntimeValues& v = gValues;
  CopyText(gResourceLibraryName, sizeof gResourceLibraryName, v.libraryFile, sizeof v.libraryFile);
  CopyText(gSolutionTitle, sizeof gSolutionTitle, v.title, sizeof v.title);
  CopyText(gSolutionHeading, sizeof gSolutionHeading, v.heading, sizeof v.heading);

  // Only from the executable's own folder, never from the search path.
  char path[MAX_PATH + 16];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    snprintf(v.error, sizeof v.error, "The runtime cannot find its own folder.");
    return false;
  }
  char* slash = strrchr(path, '\\');
  size_t folder = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (folder + strlen(v.libraryFile) >= sizeof path) {
    snprintf(v.error, sizeof v.error, "The path of %s is too long.", v.libraryFile);
    return false;
  }
  strcpy(path + folder, v.libraryFile);
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) {
    snprintf(v.error, sizeof v.error, "The resource library %s could not be loaded (error %lu).",
             v.libraryFile, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Through a generic function pointer type: GetProcAddress knows no signatures.
  QbResFieldFunction field = reinterpret_cast<QbResFieldFunction>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(library, QB_RES_FIELD_EXPORT)));
  if (field == nullptr) {
    snprintf(v.error, sizeof v.error, "%s is not a resource library of this runtime.", v.libraryFile);
    return false;
  }
  for (int id = 0; id < kQbResFieldCount; ++id) {
    if (field(id) == nullptr) {
      snprintf(v.error, sizeof v.error, "%s lacks field %d.", v.libraryFile, id);
      return false;
    }
  }

  CopyText(static_cast<const volatile char*>(field(kQbResLibraryName)), 16, v.libraryName,
           sizeof v.libraryName);
  const volatile uint8_t* primary = static_cast<const volatile uint8_t*>(field(kQbResPrimaryName));
  size_t primaryLength = primary[0] > 31 ? 31 : primary[0];
  for (size_t i = 0; i < primaryLength; ++i) v.primaryName[i] = static_cast<char>(primary[1 + i]);
  v.primaryName[primaryLength] = 0;
  for (int id = kQbResExtension; id <= kQbResExtensionNote; ++id)
    CopyText(static_cast<const volatile char*>(field(id)), 64, v.texts[id], sizeof v.texts[id]);
  for (int id = kQbResWideExtension; id <= kQbResWideFilter; ++id)
    CopyWideText(static_cast<const volatile wchar_t*>(field(id)), 8, v.texts[id], sizeof v.texts[id]);

  const volatile uint8_t* options = static_cast<const volatile uint8_t*>(field(kQbResOptions));
  for (size_t i = 0; i < sizeof v.options; ++i) v.options[i] = options[i];
  // The key itself stays scrambled and is never shown; only its length and
  // whether the check value (length + sum of the stored bytes) matches.
  v.keyLength = v.options[2] > 31 ? 31 : v.options[2];
  uint32_t sum = static_cast<uint32_t>(v.options[2]);
  for (int i = 0; i < v.keyLength; ++i) sum += v.options[3 + i];
  uint32_t stored = GetBE32(v.options + 34);
  v.checkValid = v.options[0] == 39 && v.options[2] <= 31 && sum == stored;
  v.kiosk = v.options[39] == 1;
  return true;
}

void Describe(char* out, size_t size) {
  const RuntimeValues& v = gValues;
  snprintf(out, size,
           "%s\r\n\r\nPrimary file: %s\r\nExtension: %s\r\nResource library: %s\r\n"
           "Binding key: %d characters, check value %s\r\nKiosk mode: %s",
           v.heading, v.primaryName, v.texts[kQbResExtension], v.libraryName, v.keyLength,
           v.checkValid ? "valid" : "not valid", v.kiosk ? "on" : "off");
}

LRESULT CALLBACK RuntimeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT area;
      GetClientRect(window, &area);
      InflateRect(&area, -16, -16);
      char text[600];
      Describe(text, sizeof text);
      DrawTextA(dc, text, -1, &area, DT_LEFT | DT_TOP | DT_NOPREFIX);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

HWND CreateRuntimeWindow(HINSTANCE instance) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = RuntimeWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassA(&windowClass)) return nullptr;
  if (gValues.kiosk) {
    return CreateWindowExA(WS_EX_TOPMOST, kWindowClass, gValues.title, WS_POPUP, 0, 0,
                           GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr,
                           nullptr, instance, nullptr);
  }
  return CreateWindowExA(0, kWindowClass, gValues.title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                         CW_USEDEFAULT, 520, 280, nullptr, nullptr, instance, nullptr);
}

// The path after "--report", unquoted; null when the option is absent.
const char* ReportPath(const char* commandLine, char* path, size_t size) {
  const char* p = commandLine;
  while (*p == ' ' || *p == '\t') ++p;
  if (strncmp(p, "--report", 8) != 0 || (p[8] != ' ' && p[8] != '\t')) return nullptr;
  p += 8;
  while (*p == ' ' || *p == '\t') ++p;
  char close = ' ';
  if (*p == '"') {
    close = '"';
    ++p;
  }
  size_t n = 0;
  while (p[n] != 0 && p[n] != close && n + 1 < size) {
    path[n] = p[n];
    ++n;
  }
  while (close == ' ' && n > 0 && (path[n - 1] == '\t' || path[n - 1] == '\r')) --n;
  path[n] = 0;
  return n > 0 ? path : nullptr;
}

int WriteReport(const char* path, HWND window, bool loaded) {
  FILE* out = fopen(path, "w");
  if (out == nullptr) return 3;
  const RuntimeValues& v = gValues;
  fprintf(out, "library-file=%s\ntitle=%s\nheading=%s\n", v.libraryFile, v.title, v.heading);
  if (!loaded) {
    fprintf(out, "error=%s\n", v.error);
    fclose(out);
    return 1;
  }
  static const char* const kTextNames[] = {"extension", "filter-pattern", "filter-name",
                                           "new-file", "backup", "extension-note",
                                           "wide-extension", "wide-filter"};
  fprintf(out, "library-name=%s\nprimary=%s\n", v.libraryName, v.primaryName);
  for (int id = kQbResExtension; id <= kQbResWideFilter; ++id)
    fprintf(out, "%s=%s\n", kTextNames[id - kQbResExtension], v.texts[id]);
  fprintf(out, "key-length=%d\ncheck=%s\nkiosk=%d\n", v.keyLength, v.checkValid ? "valid" : "invalid",
          v.kiosk ? 1 : 0);
  if (window != nullptr) {
    char title[64] = {};
    GetWindowTextA(window, title, sizeof title);
    LONG style = GetWindowLongA(window, GWL_STYLE);
    RECT rect;
    GetWindowRect(window, &rect);
    bool fullScreen = rect.left == 0 && rect.top == 0 &&
                      rect.right == GetSystemMetrics(SM_CXSCREEN) &&
                      rect.bottom == GetSystemMetrics(SM_CYSCREEN);
    fprintf(out, "window-title=%s\ncaption=%d\nfull-screen=%d\n", title,
            (style & WS_CAPTION) == WS_CAPTION ? 1 : 0, fullScreen ? 1 : 0);
  } else {
    fprintf(out, "window=none\n");
  }
  fclose(out);
  return window != nullptr ? 0 : 2;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show) {
  char reportBuffer[MAX_PATH];
  const char* report = ReportPath(commandLine, reportBuffer, sizeof reportBuffer);
  bool loaded = LoadValues();
  if (!loaded) {
    if (report) return WriteReport(report, nullptr, false);
    MessageBoxA(nullptr, gValues.error, gValues.heading, MB_OK | MB_ICONWARNING);
    return 1;
  }
  HWND window = CreateRuntimeWindow(instance);
  if (window != nullptr) ShowWindow(window, gValues.kiosk ? SW_SHOW : show);
  if (report) {
    int status = WriteReport(report, window, true);
    if (window != nullptr) DestroyWindow(window);
    return status;
  }
  if (window == nullptr) return 2;
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return 0;
}

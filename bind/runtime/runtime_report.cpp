// RUNTIME.EXE --report REPORT [FILE]: what the runtime read and did, one
// "name=value" line each, for tests. The values of the resource library,
// then one line per database file
//   file=NAME key=accepted|refused|none records=N sublevels=N
// (file=NAME open-failed=CODE when it could not be opened), one line per
// reference entry of the primary file
//   reference=NAME found|missing   (unchecked: not looked for, the engine halted first)
// the registration and the registry values written, the message the user
// would have seen, and the window's title and style.
#include <stdio.h>

#include "bind/runtime/runtime.h"

namespace {

const char* RegistrationText(RegistrationState state) {
  switch (state) {
    case kRegistrationWritten: return "written";
    case kRegistrationPresent: return "present";
    case kRegistrationOther: return "other";
    case kRegistrationFailed: return "failed";
    default: return "none";
  }
}

void WriteSolution(FILE* out, const SolutionView* view, const Registration* registration) {
  for (int i = 0; i < view->fileCount; ++i) {
    const DatabaseView* f = &view->files[i];
    if (f->open == kFileOpenFailed) {
      fprintf(out, "file=%s open-failed=%d\n", f->name, f->openCode);
    } else if (f->open == kFileOpened) {
      fprintf(out, "file=%s key=%s records=%lu sublevels=%lu\n", f->name, KeyStateText(f->key),
              static_cast<unsigned long>(f->records), static_cast<unsigned long>(f->subLevels));
    }
  }
  if (!view->hasReferenceTable && view->files[0].key == kKeyAccepted) fprintf(out, "references=none\n");
  for (int i = 0; i < view->referenceCount; ++i) {
    const ReferenceView* r = &view->references[i];
    fprintf(out, "reference=%s %s\n", r->name[0] ? r->name : "?", ReferenceStateText(r->state));
  }
  if (registration != nullptr) {
    fprintf(out, "registration=%s\n", RegistrationText(registration->state));
    if (registration->state == kRegistrationWritten) {
      fprintf(out, "registry=%s=%s\n", registration->extensionKey, registration->extensionValue);
      fprintf(out, "registry=%s=%s\n", registration->commandKey, registration->commandValue);
    }
    fprintf(out, "registration-note=%s\n", registration->note);
  }
  if (view->fatalError != 0) fprintf(out, "engine-error=%d\n", view->fatalError);
  if (view->message[0] != 0) fprintf(out, "message=%s\n", view->message);
}

}  // namespace

int WriteReport(const char* path, HWND window, bool loaded, const SolutionView* view,
                const Registration* registration, int status) {
  FILE* out = fopen(path, "w");
  if (out == nullptr) return 3;
  const RuntimeValues& v = gValues;
  fprintf(out, "library-file=%s\ntitle=%s\nheading=%s\n", v.libraryFile, v.title, v.heading);
  if (!loaded) {
    fprintf(out, "error=%s\n", v.error);
    fclose(out);
    return status;
  }
  static const char* const kTextNames[] = {"extension", "filter-pattern", "filter-name",
                                           "new-file", "backup", "extension-note",
                                           "wide-extension", "wide-filter"};
  fprintf(out, "library-name=%s\nprimary=%s\n", v.libraryName, v.primaryName);
  for (int id = kQbResExtension; id <= kQbResWideFilter; ++id)
    fprintf(out, "%s=%s\n", kTextNames[id - kQbResExtension], v.texts[id]);
  fprintf(out, "key-length=%d\ncheck=%s\nkiosk=%d\n", v.keyLength, v.checkValid ? "valid" : "invalid",
          v.kiosk ? 1 : 0);
  if (view != nullptr) WriteSolution(out, view, registration);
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
  fprintf(out, "exit=%d\n", status);
  fclose(out);
  return status;
}

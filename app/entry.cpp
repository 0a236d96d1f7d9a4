// The entry point of binder.exe; everything else lives in qb_app.
#include "app/app.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  return RunBinder(instance, previous, commandLine, show);
}

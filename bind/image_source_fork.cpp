// The Windows image source: the resources of type "FORK", identifiers 1 to 7,
// of the program's own module (the .exe, also when this code is linked into
// a test program).
#include <windows.h>

#include "bind/image_writer.h"

namespace {

int FindForkResource(void*, int16_t resourceId, const uint8_t** bytes, uint32_t* size) {
  HRSRC info = FindResourceA(nullptr, MAKEINTRESOURCEA(resourceId), "FORK");
  if (info == nullptr) return 0;
  HGLOBAL loaded = LoadResource(nullptr, info);
  if (loaded == nullptr) return 0;
  const void* locked = LockResource(loaded);
  const DWORD length = SizeofResource(nullptr, info);
  if (locked == nullptr || length == 0) return 0;
  *bytes = static_cast<const uint8_t*>(locked);
  *size = length;
  return 1;
}

const RuntimeImageSource kForkResources = {FindForkResource, nullptr};

}  // namespace

extern "C" const RuntimeImageSource* ForkResourceImages(void) { return &kForkResources; }

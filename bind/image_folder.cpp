// Runtime images read from a folder, checked before a bind may use them:
// each a 32-bit PE file, the executable and its resource library with every
// marker as often as in the carried images.
#include "bind/image_folder.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Images are read in resource id order, stopping at the first that fails; those already read are
// then freed, so a caller gets the full set or none. The first two are also compared, marker by
// marker, with the images the carried source hands out. A loaded folder is served through the same
// kind of source, with the ImageFolder as its context, while a failure leaves a problem record
// that can be turned into a sentence.
extern "C" const char* const kImageFolderNames[kRuntimeImageCount] = {
    "RUNTIME.EXE", "QB_USR.DLL", "QBTOOLS.DLL", "QBOLE.DLL", "QBENGINE.DLL", "VTLNGENU.DLL",
    "VTSPELL.DLL"};

namespace {

enum { kMaxImageSize = 16 * 1024 * 1024, kMachineI386 = 0x14C };

const char* const kMarkerNames[kMarkerCount] = {
    "the resource library's name", "the extension", "the extension in two-byte characters",
    "the primary file's field", "the solution name's field", "the options block"};

uint32_t Little32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where a top byte of
  // 0x80 or more shifted by 24 would not fit.
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A 32-bit PE image: the MZ header leads to "PE\0\0" and an i386 machine.
bool IsPE32(const uint8_t* bytes, uint32_t size) {
  if (size < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  const uint32_t pe = Little32(bytes + 0x3C);
  // 24 bytes are the signature plus the 20-byte COFF file header. Size is at least 64 here, so the
  // subtraction cannot wrap; for 64 bytes, pe may be at most 40.
  if (pe > size - 24 || size < 24) return false;
  if (memcmp(bytes + pe, "PE\0\0", 4) != 0) return false;
  return (bytes[pe + 4] | (bytes[pe + 5] << 8)) == kMachineI386;
}

// Hands over a malloc'd buffer the caller must free; on failure neither output is written, so a
// null slot stays null.
bool ReadWhole(const char* path, uint8_t** bytes, uint32_t* size) {
  FILE* in = fopen(path, "rb");
  if (in == nullptr) return false;
  bool ok = fseek(in, 0, SEEK_END) == 0;
  long length = ok ? ftell(in) : -1;
  ok = ok && length > 0 && length <= kMaxImageSize && fseek(in, 0, SEEK_SET) == 0;
  uint8_t* data = ok ? static_cast<uint8_t*>(malloc(static_cast<size_t>(length))) : nullptr;
  // A null buffer also stands for the earlier failures, so this one test carries them forward.
  ok = data != nullptr && fread(data, 1, static_cast<size_t>(length), in) == static_cast<size_t>(length);
  fclose(in);
  if (!ok) {
    free(data);
    return false;
  }
  *bytes = data;
  *size = static_cast<uint32_t>(length);
  return true;
}

int FindFolderImage(void* context, int16_t resourceId, const uint8_t** bytes, uint32_t* size) {
  const ImageFolder* images = static_cast<const ImageFolder*>(context);
  // Ids start at 1, slots at 0; a freed slot answers 0 instead of handing out a null pointer.
  if (resourceId < 1 || resourceId > kRuntimeImageCount || images->bytes[resourceId - 1] == nullptr)
    return 0;
  *bytes = images->bytes[resourceId - 1];
  *size = images->sizes[resourceId - 1];
  return 1;
}

}  // namespace

extern "C" ImageFolderFault LoadImageFolder(const char* folder, const RuntimeImageSource* carried,
                                            ImageFolder* images, ImageFolderProblem* problem) {
  // Overwrites the pointers without freeing them, so a structure still holding images must go
  // through FreeImageFolder first.
  memset(images, 0, sizeof *images);
  memset(problem, 0, sizeof *problem);
  size_t length = strlen(folder);
  bool separated = length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\');
#ifdef QB_WIN32
  const char* separator = separated ? "" : "\\";
#else
  const char* separator = separated ? "" : "/";
#endif
  ImageFolderFault fault = kImageFolderOk;
  for (int i = 0; i < kRuntimeImageCount && fault == kImageFolderOk; ++i) {
    problem->image = i + 1;
    snprintf(problem->path, sizeof problem->path, "%s%s%s", folder, separator, kImageFolderNames[i]);
    if (!ReadWhole(problem->path, &images->bytes[i], &images->sizes[i])) {
      fault = kImageFolderUnreadable;
    } else if (!IsPE32(images->bytes[i], images->sizes[i])) {
      fault = kImageFolderNotPE;
    } else if (i < 2) {
      const uint8_t* reference = nullptr;
      uint32_t referenceSize = 0;
      if (carried == nullptr || carried->find == nullptr ||
          !carried->find(carried->context, static_cast<int16_t>(i + 1), &reference, &referenceSize)) {
        // Setting the fault also keeps the marker loop below from running without a reference.
        fault = kImageFolderNoReference;
      }
      for (int m = 0; m < kMarkerCount && fault == kImageFolderOk; ++m) {
        problem->marker = m;
        problem->expected = CountImageMarker(reference, referenceSize, m);
        problem->found = CountImageMarker(images->bytes[i], images->sizes[i], m);
        // A surplus fails just like a shortage; the loop then ends with marker, found and expected
        // describing this mismatch.
        if (problem->found != problem->expected) fault = kImageFolderMarkers;
      }
    }
  }
  problem->fault = fault;
  // The problem holds its own copy of the path, so it can still be described after this.
  if (fault != kImageFolderOk) FreeImageFolder(images);
  return fault;
}

extern "C" void FreeImageFolder(ImageFolder* images) {
  for (int i = 0; i < kRuntimeImageCount; ++i) {
    free(images->bytes[i]);
    images->bytes[i] = nullptr;
    images->sizes[i] = 0;
  }
}

extern "C" RuntimeImageSource ImageFolderSource(ImageFolder* images) {
  RuntimeImageSource source = {FindFolderImage, images};
  return source;
}

extern "C" void DescribeImageFolderProblem(const ImageFolderProblem* problem, char* text, uint32_t size) {
  switch (problem->fault) {
    case kImageFolderOk:
      snprintf(text, size, "the runtime images can be used");
      break;
    case kImageFolderUnreadable:
      snprintf(text, size, "%s: the runtime image cannot be read (missing, empty, over 16 MB or no memory for it)",
               problem->path);
      break;
    case kImageFolderNotPE:
      snprintf(text, size, "%s: not a 32-bit Windows program or library (PE file)", problem->path);
      break;
    case kImageFolderMarkers: {
      const uint8_t* pattern = ImageMarkerPattern(problem->marker);
      char shown[48] = "";
      size_t n = 0;
      // pattern[0] is the length. An escape takes four characters and a terminator, so n may be at
      // most 43: it then fills 43 to 46 and leaves 47 for the zero. A longer pattern is shown cut
      // short.
      for (uint8_t k = 1; pattern != nullptr && k <= pattern[0] && n + 4 < sizeof shown; ++k) {
        uint8_t c = pattern[k];
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
          shown[n++] = static_cast<char>(c);
        } else {
          n += static_cast<size_t>(snprintf(shown + n, sizeof shown - n, "\\x%02X", c));
        }
      }
      shown[n < sizeof shown ? n : sizeof shown - 1] = 0;
      snprintf(text, size,
               "%s: marker %d (%s, \"%s\") is there %lu times where the carried image has it %lu "
               "times: the binder could not patch this image",
               problem->path, problem->marker + 1, kMarkerNames[problem->marker], shown,
               static_cast<unsigned long>(problem->found), static_cast<unsigned long>(problem->expected));
      break;
    }
    case kImageFolderNoReference:
      snprintf(text, size, "this program carries no runtime images to compare %s with", problem->path);
      break;
  }
}

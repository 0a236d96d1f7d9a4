// The runtime image writer: chunked copy of one image, the six marker passes
// over each chunk of images 1 and 2, the Horspool search, and the installed
// image source.
#include "bind/image_writer.h"

#include <string.h>

namespace {

// One row of the marker table. `fieldLength` is the whole placeholder field
// the pattern starts; a hit is patched only when that field lies inside the
// chunk, so no write ever runs past the chunk's bytes.
struct Marker {
  uint8_t pattern[11];  // length-prefixed
  uint8_t fieldLength;
  uint8_t resume;       // the search goes on this far after a hit
};

enum MarkerNumber {
  kMarkerLibraryName,
  kMarkerExtension,
  kMarkerWideExtension,
  kMarkerPrimaryName,
  kMarkerSolutionName,
  kMarkerOptions
};

// The passes run in this order over every chunk.
//   1 "QBRSRC.DLL"           name of the resource library    -> "QB_" ext ".DLL"
//   2 ".USR"                 extension, one-byte characters  -> "." ext
//   3 ". U S R" (two-byte)   extension, two-byte characters  -> wideExtension
//   4 1F "UFSS56789" ...     primary file, length-prefixed, 32 bytes
//   5 "UFSN567890" ...       solution name, zero-terminated, 32 bytes
//   6 27 00 04 "UFST" 0 0 0  options block, 40 bytes
const Marker kMarkers[kMarkerCount] = {
    {{10, 'Q', 'B', 'R', 'S', 'R', 'C', '.', 'D', 'L', 'L'}, 10, 10},
    {{4, '.', 'U', 'S', 'R'}, 4, 4},
    {{8, '.', 0, 'U', 0, 'S', 0, 'R', 0}, 8, 8},
    {{10, 0x1F, 'U', 'F', 'S', 'S', '5', '6', '7', '8', '9'}, 32, 31},
    {{10, 'U', 'F', 'S', 'N', '5', '6', '7', '8', '9', '0'}, 32, 31},
    {{10, 0x27, 0x00, 0x04, 'U', 'F', 'S', 'T', 0x00, 0x00, 0x00}, kOptionsBlockSize, 40},
};

// Shared by every call; nothing in them outlives one chunk.
uint8_t gChunk[kImageChunkSize];
// Bytes of the current chunk already rewritten by an earlier pass, one bit
// each. A later pass ignores a hit that touches them: a pattern that only
// appears because a name was written there (a primary file named
// "UFSN567890.USR") is not a placeholder, and patching it would write past
// the name's field.
uint8_t gRewritten[kImageChunkSize / 8];
SkipTable gTable;

RuntimeImageSource gSource;
bool gSourceInstalled = false;

bool TouchesRewritten(size_t at, size_t length) {
  for (size_t i = at; i < at + length; ++i)
    if (gRewritten[i >> 3] & (1u << (i & 7))) return true;
  return false;
}

void MarkRewritten(size_t at, size_t length) {
  for (size_t i = at; i < at + length; ++i) gRewritten[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

// Writes marker `number`'s value at `field`; answers the bytes written from
// the field's start and whether a name had to be cut to fit.
size_t PatchField(int number, uint8_t* field, const BindJob* job, bool* clipped) {
  const uint8_t* extension = job->extension + 1;
  switch (number) {
    case kMarkerLibraryName:
      field[2] = '_';
      memcpy(field + 3, extension, 3);
      return 6;
    case kMarkerExtension:
      memcpy(field + 1, extension, 3);
      return 4;
    case kMarkerWideExtension:
      memcpy(field, job->wideExtension + 1, 8);
      return 8;
    case kMarkerPrimaryName: {  // length byte and up to 31 characters
      uint8_t length = job->primaryName[0];
      if (length > kRuntimeNameField) {
        length = kRuntimeNameField;
        *clipped = true;
      }
      field[0] = length;
      memcpy(field + 1, job->primaryName + 1, length);
      return 1u + length;
    }
    case kMarkerSolutionName: {  // up to 31 characters and a zero byte
      uint8_t length = job->solutionName[0];
      if (length > kRuntimeNameField) {
        length = kRuntimeNameField;
        *clipped = true;
      }
      memcpy(field, job->solutionName + 1, length);
      field[length] = 0;
      return 1u + length;
    }
    case kMarkerOptions:
    default:
      memcpy(field, &job->options, kOptionsBlockSize);
      return kOptionsBlockSize;
  }
}

// The six passes over the first n bytes of the chunk buffer.
ImageWriteResult PatchChunk(size_t n, const BindJob* job) {
  ImageWriteResult result = kImageWritten;
  memset(gRewritten, 0, sizeof gRewritten);
  const uint8_t* end = gChunk + n;
  for (int number = 0; number < kMarkerCount; ++number) {
    const Marker& marker = kMarkers[number];
    BuildSkipTable(marker.pattern, &gTable);
    const size_t patternLength = marker.pattern[0];
    size_t from = 0;
    while (from < n) {
      const uint8_t* hit = FindMarker(gChunk + from, end, &gTable);
      if (hit == nullptr) break;
      const size_t at = static_cast<size_t>(hit - gChunk);
      if (TouchesRewritten(at, patternLength)) {
        from = at + 1;
        continue;
      }
      if (marker.fieldLength > n - at) {
        result |= kImageFieldPastChunk;
      } else {
        bool clipped = false;
        MarkRewritten(at, PatchField(number, gChunk + at, job, &clipped));
        if (clipped) result |= kImageFieldClipped;
      }
      from = at + marker.resume;
    }
  }
  return result;
}

}  // namespace

extern "C" void BuildSkipTable(const uint8_t* pattern, SkipTable* table) {
  const int32_t length = pattern[0];
  table->length = length;
  memset(table->pattern, 0, sizeof table->pattern);
  memcpy(table->pattern, pattern + 1, static_cast<size_t>(length));
  memset(table->skip, length, sizeof table->skip);
  // Left to right, so the last occurrence of a repeated byte decides; the
  // pattern's last byte gets 0, the mark of a candidate window.
  for (int32_t i = 0; i < length; ++i) table->skip[table->pattern[i]] = static_cast<uint8_t>(length - 1 - i);
}

extern "C" const uint8_t* FindMarker(const uint8_t* start, const uint8_t* end, const SkipTable* table) {
  const int32_t length = table->length;
  if (length < 1 || end <= start) return nullptr;
  const size_t size = static_cast<size_t>(end - start);
  const size_t last = static_cast<size_t>(length) - 1;
  if (size <= last) return nullptr;
  // q indexes the window's last byte; indices keep every pointer inside the range.
  size_t q = last;
  while (q < size) {
    const uint8_t shift = table->skip[start[q]];
    if (shift > 0) {
      q += shift;
      continue;
    }
    size_t matched = 0;
    while (matched < last && start[q - 1 - matched] == table->pattern[last - 1 - matched]) ++matched;
    if (matched == last) return start + (q - last);
    q += 1;
  }
  return nullptr;
}

extern "C" ImageWriteResult WriteRuntimeImage(int16_t resourceId, OSHandle file, const BindJob* job) {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (!FindRuntimeImage(resourceId, &bytes, &size)) return kImageMissing;
  const bool patched = resourceId == 1 || resourceId == 2;
  ImageWriteResult result = kImageWritten;
  uint32_t offset = 0;
  uint32_t remaining = size;
  while (remaining > 0) {
    const uint32_t chunk = kImageChunkSize;
    const uint32_t n = remaining < chunk ? remaining : chunk;
    memcpy(gChunk, bytes + offset, n);
    if (patched) result |= PatchChunk(n, job);
    if (OSWrite(file, gChunk, n, kOSCurrentPosition) != 0) return result | kImageWriteFailed;
    remaining -= n;
    offset += n;
  }
  return result;
}

extern "C" uint32_t CountImageMarker(const uint8_t* bytes, uint32_t size, int number) {
  if (number < 0 || number >= kMarkerCount) return 0;
  const Marker& marker = kMarkers[number];
  SkipTable table;
  BuildSkipTable(marker.pattern, &table);
  uint32_t count = 0;
  for (uint32_t offset = 0; offset < size; offset += kImageChunkSize) {
    const uint32_t n = size - offset < kImageChunkSize ? size - offset : uint32_t{kImageChunkSize};
    const uint8_t* chunk = bytes + offset;
    size_t from = 0;
    while (from < n) {
      const uint8_t* hit = FindMarker(chunk + from, chunk + n, &table);
      if (hit == nullptr) break;
      const size_t at = static_cast<size_t>(hit - chunk);
      if (marker.fieldLength <= n - at) ++count;
      from = at + marker.resume;
    }
  }
  return count;
}

extern "C" const uint8_t* ImageMarkerPattern(int number) {
  return number >= 0 && number < kMarkerCount ? kMarkers[number].pattern : nullptr;
}

extern "C" void InstallRuntimeImageSource(const RuntimeImageSource* source) {
  gSourceInstalled = source != nullptr && source->find != nullptr;
  if (gSourceInstalled) gSource = *source;
}

extern "C" int FindRuntimeImage(int16_t resourceId, const uint8_t** bytes, uint32_t* size) {
  *bytes = nullptr;
  *size = 0;
  if (resourceId < 1 || resourceId > kRuntimeImageCount) return 0;
  const RuntimeImageSource* source = gSourceInstalled ? &gSource : nullptr;
#ifdef QB_WIN32
  if (source == nullptr) source = ForkResourceImages();
#endif
  if (source == nullptr) return 0;
  const uint8_t* found = nullptr;
  uint32_t length = 0;
  if (!source->find(source->context, resourceId, &found, &length) || found == nullptr || length == 0)
    return 0;
  *bytes = found;
  *size = length;
  return 1;
}

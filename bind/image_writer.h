// The runtime image writer: copies one of the seven runtime images the binder
// carries into a freshly opened file, in 8000-byte chunks, and patches the
// marker fields of the runtime executable (image 1) and its resource library
// (image 2) with the values of the bind job. Markers are found with a
// Boyer-Moore-Horspool search (BuildSkipTable, FindMarker).
//
// Where the images come from is a host hook (RuntimeImageSource). On Windows
// the default reads the resources of type "FORK", identifiers 1 to 7, of the
// program's own module; elsewhere there is no default and every image is
// missing until a host installs a source (command-line tools install the one
// of bind/runtime_images_embedded.h).
#ifndef QB_BIND_IMAGE_WRITER_H
#define QB_BIND_IMAGE_WRITER_H

#include <stdint.h>

#include "bind/job.h"
#include "osfile/osfile.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kImageChunkSize = 8000,
  kRuntimeImageCount = 7,
  kMarkerCount = 6
};

// Horspool table for one pattern.
typedef struct SkipTable {
  int32_t length;        // L, 1..255
  uint8_t pattern[256];  // the first L bytes are the pattern
  uint8_t skip[256];     // by byte value: shift when that byte is under the window's
                         // last position; 0 for the pattern's last byte
} SkipTable;

// pattern: length-prefixed string (length 1..255).
void BuildSkipTable(const uint8_t* pattern, SkipTable* table);

// First occurrence of the pattern lying wholly inside [start, end), or NULL.
// A range with end before start holds nothing.
const uint8_t* FindMarker(const uint8_t* start, const uint8_t* end, const SkipTable* table);

// How many fields of marker `number` (0..5, in the order of the passes) the
// writer would patch in an image of these bytes: occurrences whose whole
// field lies inside one chunk.
uint32_t CountImageMarker(const uint8_t* bytes, uint32_t size, int number);
// Marker `number`'s pattern (length-prefixed), or NULL.
const uint8_t* ImageMarkerPattern(int number);

// What WriteRuntimeImage did, as a set of bits; 0 is a complete, clean copy.
enum {
  kImageWritten = 0,
  kImageMissing = 1,        // the source has no such image: nothing written, file left empty
  kImageFieldClipped = 2,   // primaryName or solutionName was longer than its 31-character
                            // field and was cut at the field's end
  kImageFieldPastChunk = 4, // a marker whose field would run past its chunk was left as is
  kImageWriteFailed = 8     // OSWrite failed; the copy stopped there
};
typedef uint16_t ImageWriteResult;

// Writes image `resourceId` (1..7) from the start of `file` (opened for writing
// by OSOpen and positioned at its start), patched when resourceId is 1 or 2.
// Uses one chunk buffer shared by all calls: not re-entrant.
ImageWriteResult WriteRuntimeImage(int16_t resourceId, OSHandle file, const BindJob* job);

// The host hook: where the seven images come from. `find` answers 1 with the
// image's bytes and size (the bytes stay valid and unchanged for the rest of
// the run), or 0 when it has no such image.
typedef struct RuntimeImageSource {
  int (*find)(void* context, int16_t resourceId, const uint8_t** bytes, uint32_t* size);
  void* context;
} RuntimeImageSource;

// Installs a copy of *source; NULL restores the default.
void InstallRuntimeImageSource(const RuntimeImageSource* source);

// The image the installed source gives for resourceId; 0 when it is missing
// or empty. Lets a caller find out before a bind whether every image is there.
int FindRuntimeImage(int16_t resourceId, const uint8_t** bytes, uint32_t* size);

#ifdef QB_WIN32
// The resources of type "FORK" of the program's own module (the default).
const RuntimeImageSource* ForkResourceImages(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

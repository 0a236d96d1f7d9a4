// Runtime images taken from a folder instead of the ones the binder carries:
// the seven files named as a bind with the extension USR writes them, the
// executable as RUNTIME.EXE. Before they are used, each must be a 32-bit PE
// file, and the two patched images must hold every marker as many times as
// the carried images do, each field inside one chunk, so that the writer
// patches every field a runtime reads.
#ifndef QB_BIND_IMAGE_FOLDER_H
#define QB_BIND_IMAGE_FOLDER_H

#include <stdint.h>

#include "bind/image_writer.h"

#ifdef __cplusplus
extern "C" {
#endif

// The file names, resource ids 1 to 7.
extern const char* const kImageFolderNames[kRuntimeImageCount];

typedef struct ImageFolder {
  uint8_t* bytes[kRuntimeImageCount];  // owned
  uint32_t sizes[kRuntimeImageCount];
} ImageFolder;

typedef enum ImageFolderFault {
  kImageFolderOk = 0,
  kImageFolderUnreadable,  // image `image` cannot be read (or is empty, or over 16 MB)
  kImageFolderNotPE,       // image `image` is no 32-bit PE file
  kImageFolderMarkers,     // image `image` holds marker `marker` `found` times, not `expected`
  kImageFolderNoReference  // the carried images are not there to compare with
} ImageFolderFault;

typedef struct ImageFolderProblem {
  ImageFolderFault fault;
  int image;         // 1..7
  int marker;        // 0..5
  uint32_t found;
  uint32_t expected;
  char path[520];    // the image file concerned
} ImageFolderProblem;

// Reads and checks the seven images of `folder`; the marker counts are those
// of the images `carried` gives. kImageFolderOk with `images` filled, else
// the first problem, nothing kept.
ImageFolderFault LoadImageFolder(const char* folder, const RuntimeImageSource* carried,
                                 ImageFolder* images, ImageFolderProblem* problem);
void FreeImageFolder(ImageFolder* images);

// A source for InstallRuntimeImageSource over the loaded images (kept in
// place until the source is no longer installed).
RuntimeImageSource ImageFolderSource(ImageFolder* images);

// A sentence for the user about the problem (buffer of `size` bytes).
void DescribeImageFolderProblem(const ImageFolderProblem* problem, char* text, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif

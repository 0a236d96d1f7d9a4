// The seven runtime images as read-only data of the program, pulled in by the
// assembler (.incbin) from QB_RUNTIME_IMAGE_DIR at build time; the build
// compiles this file again whenever an image changes.
#include "bind/runtime_images_embedded.h"

#ifndef QB_RUNTIME_IMAGE_DIR
#error "QB_RUNTIME_IMAGE_DIR must name the folder of the built runtime images"
#endif

// PE assemblers know no .pushsection; the compiler emits the top-level asm
// before any code and names its own section for everything after it.
#ifdef _WIN32
#define QB_IMAGE_SECTION_BEGIN ".section .rdata,\"dr\"\n"
#define QB_IMAGE_SECTION_END ".text\n"
#else
#define QB_IMAGE_SECTION_BEGIN ".pushsection .rodata\n"
#define QB_IMAGE_SECTION_END ".popsection\n"
#endif

#define QB_EMBED(number, file)                                   \
  ".balign 16\n"                                                 \
  "qb_runtime_image_" #number ":\n"                              \
  ".incbin \"" QB_RUNTIME_IMAGE_DIR "/" file "\"\n"              \
  "qb_runtime_image_" #number "_end:\n"

asm(QB_IMAGE_SECTION_BEGIN
    QB_EMBED(1, "RUNTIME.EXE")
    QB_EMBED(2, "QB_USR.DLL")
    QB_EMBED(3, "QBTOOLS.DLL")
    QB_EMBED(4, "QBOLE.DLL")
    QB_EMBED(5, "QBENGINE.DLL")
    QB_EMBED(6, "VTLNGENU.DLL")
    QB_EMBED(7, "VTSPELL.DLL")
    QB_IMAGE_SECTION_END);

#define QB_DECLARE(number)                                                   \
  extern "C" const uint8_t kImage##number[] asm("qb_runtime_image_" #number); \
  extern "C" const uint8_t kImage##number##End[] asm("qb_runtime_image_" #number "_end");

QB_DECLARE(1)
QB_DECLARE(2)
QB_DECLARE(3)
QB_DECLARE(4)
QB_DECLARE(5)
QB_DECLARE(6)
QB_DECLARE(7)

namespace {

struct Image {
  const uint8_t* start;
  const uint8_t* end;
};

const Image kImages[kRuntimeImageCount] = {
    {kImage1, kImage1End}, {kImage2, kImage2End}, {kImage3, kImage3End}, {kImage4, kImage4End},
    {kImage5, kImage5End}, {kImage6, kImage6End}, {kImage7, kImage7End},
};

int FindEmbeddedImage(void*, int16_t resourceId, const uint8_t** bytes, uint32_t* size) {
  if (resourceId < 1 || resourceId > kRuntimeImageCount) return 0;
  const Image& image = kImages[resourceId - 1];
  *bytes = image.start;
  *size = static_cast<uint32_t>(image.end - image.start);
  return *size > 0;
}

const RuntimeImageSource kEmbedded = {FindEmbeddedImage, nullptr};

}  // namespace

extern "C" const RuntimeImageSource* EmbeddedRuntimeImages(void) { return &kEmbedded; }

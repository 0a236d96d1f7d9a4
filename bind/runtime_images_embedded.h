// The seven runtime images embedded in the program at build time: the image
// source of the command-line tools (library qb_runtime_images_embedded).
//
//   InstallRuntimeImageSource(EmbeddedRuntimeImages());
#ifndef QB_BIND_RUNTIME_IMAGES_EMBEDDED_H
#define QB_BIND_RUNTIME_IMAGES_EMBEDDED_H

#include "bind/image_writer.h"

#ifdef __cplusplus
extern "C" {
#endif

const RuntimeImageSource* EmbeddedRuntimeImages(void);

#ifdef __cplusplus
}
#endif

#endif

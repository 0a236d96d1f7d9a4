// Subtree copies under the progress hooks, for hosts that show a long copy
// and let it be stopped (LocalMakeCopy itself copies without the hooks).
#ifndef QB_KORV_SUBTREE_COPY_H
#define QB_KORV_SUBTREE_COPY_H

#include <stdint.h>

// LocalMakeCopy, with a sub-level copied as LocalCopyNode copies it with
// progressFlag and progressHandle.
uint8_t MakeCopyWithProgress(int16_t s, const uint8_t* sk, int16_t d, const uint8_t* dk,
                             uint8_t deleteIfMissing, uint8_t progressFlag,
                             uint32_t progressHandle);

#endif

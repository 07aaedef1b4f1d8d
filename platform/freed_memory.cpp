#include "platform/freed_memory.h"

#include <malloc.h>

namespace brevanta {

void returnFreedMemory() { malloc_trim(0); }

void keepLargeBlocksOutOfArenas() {
  // glibc's own starting threshold; setting it at all is what holds it there.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace brevanta

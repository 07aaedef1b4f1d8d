/*
 * Draws a random number and keeps 30 bits of it.
 */
#include "janus/random_ssrc.h"

#include "platform/random.h"

namespace brevanta::janus {

// Bit 0 is masked off first, so adding 1 cannot carry.
uint32_t randomSsrc() { return (static_cast<uint32_t>(randomUint64()) & 0x7ffffffeu) + 1; }

}  // namespace brevanta::janus

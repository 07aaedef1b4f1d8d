// Synchronisation sources for the tracks this client sends.
#pragma once

#include <cstdint>

namespace brevanta::janus {

// An odd number from 1 to 2,147,483,647, from one process-wide generator seeded once. Thread-safe.
uint32_t randomSsrc();

}  // namespace brevanta::janus

// Unpredictable-enough numbers for identifiers (SSRCs, sequence starts, session and transaction ids):
// one generator for the process, seeded from the system, safe from any thread. Not for secrets.
#pragma once

#include <cstdint>

namespace brevanta {

uint64_t randomUint64();

}  // namespace brevanta

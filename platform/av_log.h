// FFmpeg's own logging: libx264 and the decoders report every open, close and damaged slice on stderr.
#pragma once

namespace brevanta {

// Leaves only FFmpeg's errors on stderr; the codec sessions report what matters themselves. Idempotent.
void quietAvLogs();

}  // namespace brevanta

// Bridge to the WebRTC audio-processing module (AEC3): a plain function interface over an opaque handle.
// Chunks of any length go in; the module sees 10 ms frames (480 mono float samples at 48 kHz). The far end
// (render) and the microphone (capture) sides run on different threads under their own mutexes. Every
// function accepts a null handle and then does nothing or returns its neutral value.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ApmBridge ApmBridge;

// Null when the module cannot be made.
ApmBridge* bvapm_create(void);
void bvapm_destroy(ApmBridge* bridge);
// A fresh module and empty queues; the echo path and delay are learned anew.
void bvapm_reset(ApmBridge* bridge);
// Far-end samples as the speakers play them.
void bvapm_render(ApmBridge* bridge, const float* samples, int32_t count);
// Microphone samples, processed in place and handed back exactly 479 samples late.
void bvapm_capture(ApmBridge* bridge, float* samples, int32_t count);
// The module's echo return loss enhancement in dB; 0 until known.
float bvapm_erle(ApmBridge* bridge);
// The module's echo delay estimate in ms; -1 until known.
int32_t bvapm_delay_ms(ApmBridge* bridge);

#ifdef __cplusplus
}
#endif

#include "audio/apm/apm_bridge.h"
#include "audio/apm/apm_bridge_testing.h"
#include "audio/apm/render_queue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>

#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

// The module's library owns the global `rtc` namespace; every use below is spelled `::rtc` so that it can
// never be confused with our own WebRTC layer.

namespace {

constexpr int kSampleRate = 48000;
constexpr size_t kFrame = brevanta::RenderQueue::kFrame;
// The capture side keeps at most one sample short of a frame back, so this many zeros in front of the
// output make every hand-back complete.
constexpr size_t kCaptureLatency = kFrame - 1;
constexpr int32_t kStatisticsEvery = 200;
constexpr int32_t kSilentFrames = 100;
constexpr float kSilentPeak = 1e-5f;

using Module = ::rtc::scoped_refptr<webrtc::AudioProcessing>;
using brevanta::appendFinite;

std::mutex buildHookMutex;
std::function<void()> buildHook;

void silenceModuleLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
  });
}

Module makeModule() {
  silenceModuleLogging();
  std::function<void()> hook;
  {
    std::lock_guard lock(buildHookMutex);
    hook = buildHook;
  }
  if (hook) {
    hook();
  }
  try {
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    return webrtc::AudioProcessingBuilder().SetConfig(config).Create();
  } catch (...) {
    return nullptr;
  }
}

const webrtc::StreamConfig& monoStream() {
  static const webrtc::StreamConfig config(kSampleRate, 1);
  return config;
}

}  // namespace

struct ApmBridge {
  Module module;

  std::mutex renderMutex;
  brevanta::RenderQueue renderQueue;
  float renderFrame[kFrame] = {};

  std::mutex captureMutex;
  std::vector<float> captureIn;
  std::vector<float> captureOut;
  float captureScratch[kFrame] = {};
  float erle = 0.0f;
  int32_t delayMs = -1;
  int32_t frameCounter = 0;
  std::atomic<float> lastRenderPeak{0.0f};
  bool bypass = false;
  std::atomic<int32_t> silentCounter{0};

  // Under both mutexes.
  void clearLocked() {
    renderQueue.clear();
    captureIn.clear();
    captureOut.assign(kCaptureLatency, 0.0f);
    erle = 0.0f;
    delayMs = -1;
    frameCounter = 0;
    lastRenderPeak.store(0.0f, std::memory_order_relaxed);
    silentCounter.store(0, std::memory_order_relaxed);
    bypass = false;
  }

  void updateSilenceLocked() {
    float peak = lastRenderPeak.load(std::memory_order_relaxed);
    if (peak < kSilentPeak) {
      int32_t silent = silentCounter.load(std::memory_order_relaxed);
      if (silent < kSilentFrames) {
        silentCounter.store(silent + 1, std::memory_order_relaxed);
      } else {
        bypass = true;
      }
    } else {
      silentCounter.store(0, std::memory_order_relaxed);
      bypass = false;
    }
  }

  void readStatisticsLocked() {
    webrtc::AudioProcessingStats stats = module->GetStatistics();
    const auto& enhancement = stats.echo_return_loss_enhancement;
    erle = enhancement ? static_cast<float>(*enhancement) : 0.0f;
    delayMs = stats.delay_ms ? *stats.delay_ms : -1;
  }
};

extern "C" {

ApmBridge* bvapm_create(void) {
  std::unique_ptr<ApmBridge> bridge;
  try {
    bridge = std::make_unique<ApmBridge>();
    bridge->captureIn.reserve(4 * kFrame);
    bridge->captureOut.reserve(4 * kFrame);
    bridge->module = makeModule();
  } catch (...) {
    return nullptr;
  }
  if (!bridge->module) {
    return nullptr;
  }
  bridge->clearLocked();
  return bridge.release();
}

void bvapm_destroy(ApmBridge* bridge) { delete bridge; }

void bvapm_reset(ApmBridge* bridge) {
  if (!bridge) {
    return;
  }
  // Building a module takes milliseconds; the render mutex belongs to the real-time thread, so the new
  // module is built before either mutex is taken and the old one released after both are let go.
  Module fresh = makeModule();
  Module old;
  {
    // std::scoped_lock takes both with lock-one-try-the-other-back-off, so a render or capture call in
    // progress cannot deadlock against it.
    std::scoped_lock both(bridge->renderMutex, bridge->captureMutex);
    if (fresh) {
      old = std::move(bridge->module);
      bridge->module = std::move(fresh);
    } else {
      bridge->module->Initialize();
    }
    bridge->clearLocked();
  }
}

void bvapm_render(ApmBridge* bridge, const float* samples, int32_t count) {
  if (!bridge || !samples || count <= 0) {
    return;
  }
  size_t n = static_cast<size_t>(count);
  float peak = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(samples[i])) {
      peak = std::max(peak, std::fabs(samples[i]));
    }
  }
  bridge->lastRenderPeak.store(peak, std::memory_order_relaxed);

  std::lock_guard lock(bridge->renderMutex);
  bridge->renderQueue.push(samples, n, [bridge](const float* frame) {
    std::memcpy(bridge->renderFrame, frame, sizeof bridge->renderFrame);
    float* channel = bridge->renderFrame;
    bridge->module->ProcessReverseStream(&channel, monoStream(), monoStream(), &channel);
  });
}

void bvapm_capture(ApmBridge* bridge, float* samples, int32_t count) {
  if (!bridge || !samples || count <= 0) {
    return;
  }
  size_t n = static_cast<size_t>(count);
  std::lock_guard lock(bridge->captureMutex);
  std::vector<float>& in = bridge->captureIn;
  std::vector<float>& out = bridge->captureOut;
  appendFinite(in, samples, n);

  size_t used = 0;
  for (; in.size() - used >= kFrame; used += kFrame) {
    float* frame = in.data() + used;
    bridge->updateSilenceLocked();
    // The module sees every frame even while its output is not used: starved of the near end during a
    // far-end pause it loses its alignment and lets the echo through for seconds once the far end returns.
    std::memcpy(bridge->captureScratch, frame, sizeof bridge->captureScratch);
    float* channel = bridge->captureScratch;
    bridge->module->ProcessStream(&channel, monoStream(), monoStream(), &channel);
    const float* result = bridge->bypass ? frame : bridge->captureScratch;
    out.insert(out.end(), result, result + kFrame);

    if (++bridge->frameCounter >= kStatisticsEvery) {
      bridge->frameCounter = 0;
      bridge->readStatisticsLocked();
    }
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));

  size_t m = std::min(out.size(), n);
  std::copy_n(out.begin(), m, samples);
  std::fill(samples + m, samples + n, 0.0f);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m));
}

float bvapm_erle(ApmBridge* bridge) {
  if (!bridge) {
    return 0.0f;
  }
  std::lock_guard lock(bridge->captureMutex);
  return bridge->erle;
}

int32_t bvapm_delay_ms(ApmBridge* bridge) {
  if (!bridge) {
    return -1;
  }
  std::lock_guard lock(bridge->captureMutex);
  return bridge->delayMs;
}

}  // extern "C"

namespace brevanta {

void apmTestingOnModuleBuild(std::function<void()> hook) {
  std::lock_guard lock(buildHookMutex);
  buildHook = std::move(hook);
}

}  // namespace brevanta

// Echo control's front: removes the echo of what the speakers play from the guest's microphone. The far
// end comes in as mono (the system-audio tap) or stereo (the application's own playback); the microphone
// goes through the WebRTC audio-processing module when it could be created, otherwise through the own
// adaptive filter, and on the module path optionally through the echo gate.
//
// Lock order: `stateLock` before `refLock`; `refLock` before the bridge's render mutex and the gate's lock;
// `stateLock` before the bridge's capture mutex; the echo dump's lock last.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/apm/apm_bridge.h"
#include "audio/echo_dump.h"
#include "audio/echo_filter.h"
#include "audio/echo_gate.h"
#include "audio/reference_ring.h"

namespace brevanta {

struct EchoStatistics {
  float micInDB = -120.0f;
  float micOutDB = -120.0f;
  float refDB = -120.0f;
  float erleDB = 0.0f;
  float peakDelayMs = 0.0f;
  int64_t underruns = 0;
  int64_t skips = 0;
  // Measured here rather than taken from the path: microphone over output energy in the far-end-only
  // stretches since the last statistics; 0 when there was none. The module's own ERLE figure reads
  // far lower than what it really removes, so the report shows both.
  float reductionDB = 0.0f;
  double farEndOnlySeconds = 0.0;
};

// The 20-second echo report's line.
std::string echoReportLine(const EchoStatistics& s);

class EchoCanceller {
public:
  struct Options {
    // False keeps the module out and selects the own filter for good.
    bool allowModule = true;
    // Unset: the setting "brevanta.mic.echoGate" (read once per process).
    std::optional<bool> echoGate;
    // Null: the process's dump (the setting "brevanta.echo.dump").
    EchoDump* dump = nullptr;
  };

  static constexpr int64_t kFilterDelay = EchoFilter::B - 1;  // the own path's constant delay
  static constexpr int64_t kMicHold = 1440;  // 30 ms in front of the module
  static constexpr int64_t kMixChunk = 4096;

  explicit EchoCanceller(int64_t partitions);
  EchoCanceller(int64_t partitions, const Options& options);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  bool usesModule() const { return apm_ != nullptr; }

  void setOn(bool v);
  // The microphone, n mono 48 kHz samples, processed in place; left alone while off.
  void processMic(float* x, int64_t n);
  // The far end from the system-audio tap, already mono at 48 kHz.
  void feedReference(const float* x, int64_t n);
  // The far end from the application's own playback; called on the real-time render thread.
  void feedReferenceStereo(const float* l, const float* r, int64_t n);
  // Levels since the last call (which are then cleared), the echo figures and the ring's counters.
  EchoStatistics takeStatistics();
  // The switch's resets without changing the switch: filter, module, gate, hold, and the unread reference.
  void resetProcessing();

private:
  // Under stateLock; sets takesReference together with skipping the unread reference when given.
  void resetLocked(std::optional<bool> takesReference);
  void processWithModuleLocked(float* x, int64_t n);
  void processWithFilterLocked(float* x, int64_t n);
  // Under refLock: levels, gate and the module or the ring.
  void takeReferenceLocked(const float* x, int64_t n);

  std::mutex refLock_;
  ReferenceRing ring_;
  EchoFilter filter_;

  std::vector<float> inQ_;
  std::vector<float> outQ_;
  std::mutex stateLock_;
  bool on_ = false;
  ApmBridge* apm_ = nullptr;
  std::vector<float> mixScratch_ = std::vector<float>(kMixChunk, 0.0f);
  int64_t statCountdown_ = 0;
  bool takesReference_ = false;
  std::vector<float> micHold_ = std::vector<float>(kMicHold, 0.0f);
  int64_t micHoldAt_ = 0;
  EchoGate gate_;
  bool gateOn_ = false;
  EchoDump* dump_ = nullptr;
  double levelIn_ = 0.0;
  double levelOut_ = 0.0;
  int64_t levelMic_ = 0;
  double levelRef_ = 0.0;
  int64_t levelRefCount_ = 0;
  float erleDB_ = 0.0f;
  float peakDelayMs_ = 0.0f;
  // The measured reduction's energies over far-end-only stretches, and their length in samples.
  double farOnlyMic_ = 0.0;
  double farOnlyOut_ = 0.0;
  int64_t farOnlySamples_ = 0;
};

}  // namespace brevanta

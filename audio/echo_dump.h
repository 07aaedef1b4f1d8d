// The diagnostic echo dump: what enters echo control (the mono reference and the microphone), written as
// records to "echo-dump.bin" in the Caches directory for the first 40 s after the first record.
//
// Record: kind (1 byte: 0 reference, 1 microphone), uptime in ns (u64 LE), n (u32 LE), n float32 LE.
// The file is the plain sequence of records, no header, no padding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace brevanta {

class EchoDump {
public:
  static constexpr uint8_t kReference = 0;
  static constexpr uint8_t kMicrophone = 1;
  static constexpr int64_t kWindowNanos = 40'000'000'000;

  // The process's dump: on when the setting "brevanta.echo.dump" is (read once per process).
  static EchoDump& shared();

  // A dump into `file` when `enabled`; the file is created (replacing any) at the first record.
  EchoDump(bool enabled, std::filesystem::path file, const Clock& clock = Clock::system());
  ~EchoDump();
  EchoDump(const EchoDump&) = delete;
  EchoDump& operator=(const EchoDump&) = delete;

  bool enabled() const { return enabled_; }
  // Appends one record with a single write; taken last in echo control's lock order.
  void write(uint8_t kind, const float* x, int64_t n);

private:
  const bool enabled_;
  const std::filesystem::path file_;
  const Clock& clock_;

  std::mutex lock_;
  bool opened_ = false;
  int fd_ = -1;
  int64_t startNanos_ = 0;
  std::vector<uint8_t> record_;
};

}  // namespace brevanta

#include "audio/echo_dump.h"

#include <bit>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/settings.h"

namespace brevanta {

namespace {

template <typename T>
uint8_t* putLittleEndian(uint8_t* at, T value) {
  static_assert(std::endian::native == std::endian::little, "records are written in host order");
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

}  // namespace

EchoDump& EchoDump::shared() {
  // Never destroyed: reference threads may still write while the process exits.
  static EchoDump* dump = [] {
    bool on = Settings::standard().boolean("brevanta.echo.dump");
    std::filesystem::path dir = on ? cachesDirectory() : std::filesystem::path();
    return new EchoDump(on && !dir.empty(), dir.empty() ? dir : dir / "echo-dump.bin");
  }();
  return *dump;
}

EchoDump::EchoDump(bool enabled, std::filesystem::path file, const Clock& clock)
    : enabled_(enabled), file_(std::move(file)), clock_(clock) {}

EchoDump::~EchoDump() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void EchoDump::write(uint8_t kind, const float* x, int64_t n) {
  if (!enabled_ || n < 1 || n > UINT32_MAX) {
    return;
  }
  std::lock_guard lock(lock_);
  if (!opened_) {
    opened_ = true;
    // The dump holds the guest's microphone: readable by the user alone.
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (fd_ < 0) {
    return;
  }
  int64_t now = clock_.nowNanos();
  if (startNanos_ == 0) {
    startNanos_ = now;
  }
  if (now - startNanos_ > kWindowNanos) {
    return;
  }
  size_t payload = static_cast<size_t>(n) * sizeof(float);
  record_.resize(1 + 8 + 4 + payload);
  uint8_t* at = record_.data();
  *at++ = kind;
  at = putLittleEndian(at, static_cast<uint64_t>(now));
  at = putLittleEndian(at, static_cast<uint32_t>(n));
  std::memcpy(at, x, payload);
  // A short or failed write loses this record only; the dump is a diagnostic.
  ssize_t written = ::write(fd_, record_.data(), record_.size());
  (void)written;
}

}  // namespace brevanta

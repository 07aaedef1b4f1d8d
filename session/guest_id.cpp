/*
 * Returns the guest id kept in the settings, or makes a random one and stores it when that value
 * is missing or too short.
 */
#include "session/guest_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace brevanta {

namespace {

constexpr size_t kIdBytes = 18;
constexpr size_t kShortestKept = 12;

size_t characterCount(const std::string& utf8) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" takes two bytes but
  // counts once.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::array<uint8_t, kIdBytes> secureRandomBytes() {
  std::array<uint8_t, kIdBytes> bytes{};
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so each pass continues at done. EINTR repeats
  // the call; another error leaves the rest to the fallback below.
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done < bytes.size()) {
    // Kernels without getrandom: the library's device reads /dev/urandom.
    std::random_device device("/dev/urandom");
    for (size_t i = done; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(device());
  }
  return bytes;
}

}  // namespace

std::string guestID(Settings& settings) {
  if (auto stored = settings.string(kGuestIDKey); stored && characterCount(*stored) >= kShortestKept) {
    return *stored;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : secureRandomBytes()) {
    // High half first: 0x3F becomes "3f".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  settings.setString(kGuestIDKey, id);
  return id;
}

}  // namespace brevanta

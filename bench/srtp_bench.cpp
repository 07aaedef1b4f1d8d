// SRTP protect + unprotect throughput of one 1200-byte video packet per iteration, for both
// DTLS-SRTP profiles we offer. Bytes/s counts the plain packet once per round trip.
#include <benchmark/benchmark.h>

#include <numeric>

#include "rtc/srtp.h"

namespace {

using brevanta::rtc::SrtpProfile;
using brevanta::rtc::SrtpSession;

void protectUnprotect(benchmark::State& state, SrtpProfile profile) {
  // The exported material holds a key and a salt for each direction: 2 * (16 + 14) = 60 bytes for
  // AES-128 CM, 2 * (16 + 12) = 56 for GCM.
  const size_t keyed = 2 * (brevanta::rtc::srtpKeyLength(profile) + brevanta::rtc::srtpSaltLength(profile));
  std::vector<uint8_t> material(keyed);
  std::iota(material.begin(), material.end(), uint8_t{1});
  std::string error;
  // The opposite flags make the two sessions the two ends of one connection, so the receiver can
  // open what the sender protects.
  auto sender = SrtpSession::create(brevanta::rtc::srtpKeysFromExport(profile, material, true), &error);
  auto receiver = SrtpSession::create(brevanta::rtc::srtpKeysFromExport(profile, material, false), &error);
  if (!sender || !receiver) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::byte> plain(1200, std::byte{0x5a});
  // The RTP header: version 2 without extension or CSRCs, payload type 98 with the marker clear,
  // and 7 as the last SSRC byte.
  plain[0] = std::byte{0x80};
  plain[1] = std::byte{98};
  plain[11] = std::byte{7};
  std::vector<std::byte> packet;
  packet.reserve(plain.size() + brevanta::rtc::srtpMaxOverhead());
  uint16_t seq = 0;
  for (auto _ : state) {
    // Both sessions last through the whole loop, and SRTP's replay protection refuses a sequence
    // number it has already seen, so each packet takes the next one.
    ++seq;
    plain[2] = std::byte(seq >> 8);
    plain[3] = std::byte(seq & 0xff);
    packet.assign(plain.begin(), plain.end());
    if (!sender->protectRtp(packet) || !receiver->unprotectRtp(packet)) {
      state.SkipWithError("SRTP round trip failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}

BENCHMARK_CAPTURE(protectUnprotect, aes128_cm_sha1_80, SrtpProfile::Aes128CmSha1_80);
BENCHMARK_CAPTURE(protectUnprotect, aead_aes128_gcm, SrtpProfile::AeadAes128Gcm);

}  // namespace

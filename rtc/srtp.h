// SRTP and SRTCP protection for one DTLS-SRTP association (libsrtp2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brevanta::rtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

size_t srtpKeyLength(SrtpProfile profile);
size_t srtpSaltLength(SrtpProfile profile);
// The most bytes protect() appends to a packet.
size_t srtpMaxOverhead();

// Master keys of one direction: key followed by salt.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
  std::vector<uint8_t> local;
  std::vector<uint8_t> remote;
};

// Splits the 2 x (key + salt) bytes exported by DTLS ("EXTRACTOR-dtls_srtp") into our side and theirs.
SrtpKeys srtpKeysFromExport(SrtpProfile profile, const std::vector<uint8_t>& material, bool weAreClient);

// One outbound and one inbound libsrtp2 session with any-SSRC policies, repeated sends allowed (NACK
// retransmissions resend the same packet) and a replay window of 1024. Each direction has its own lock,
// so senders on several threads and the one receiving thread never wait on each other.
class SrtpSession {
public:
  // Null with `error` set when libsrtp2 refuses the keys.
  static std::unique_ptr<SrtpSession> create(const SrtpKeys& keys, std::string* error);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Each works in place: the packet grows by the authentication tag or shrinks back. False (packet left
  // in an unspecified state) when it is malformed, fails authentication or is a replay.
  bool protectRtp(std::vector<std::byte>& packet);
  bool protectRtcp(std::vector<std::byte>& packet);
  bool unprotectRtp(std::vector<std::byte>& packet);
  bool unprotectRtcp(std::vector<std::byte>& packet);

  struct Sessions;

private:
  explicit SrtpSession(std::unique_ptr<Sessions> sessions);
  std::unique_ptr<Sessions> sessions_;
  std::mutex sendMutex_;
  std::mutex receiveMutex_;
};

}  // namespace brevanta::rtc

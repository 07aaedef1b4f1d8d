/*
 * Wraps libsrtp2 for one DTLS-SRTP association. Exported key material is split into a local and a
 * remote key with salt; create() checks their lengths and builds one outbound and one inbound
 * session from them. After that the four packet methods differ in session, lock, library function
 * and minimum size, and all go through apply(), which handles the in-place resizing.
 */
#include "rtc/srtp.h"

#include <srtp2/srtp.h>

#include <limits>

namespace brevanta::rtc {

namespace {

constexpr unsigned long kReplayWindow = 1024;
// Smallest RTP header and smallest RTCP header plus its SSRC.
constexpr size_t kMinRtp = 12;
constexpr size_t kMinRtcp = 8;

bool initLibrary(std::string* error) {
  // Runs once even with concurrent callers; a failure is kept, so later calls report it again
  // without a retry.
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok && error) {
    *error = "srtp_init failed: " + std::to_string(static_cast<int>(status));
  }
  return status == srtp_err_status_ok;
}

void setPolicy(srtp_crypto_policy_t* p, SrtpProfile profile) {
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(p);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p);
  }
}

// Takes the key by value because the policy wants a pointer to non-const bytes; srtp_create builds
// its own key state, so the copy may end with this call.
srtp_t makeSession(SrtpProfile profile, std::vector<uint8_t> keySalt, srtp_ssrc_type_t direction,
                   std::string* error) {
  srtp_policy_t policy{};
  setPolicy(&policy.rtp, profile);
  setPolicy(&policy.rtcp, profile);
  policy.ssrc.type = direction;
  policy.key = keySalt.data();
  policy.window_size = kReplayWindow;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  const srtp_err_status_t status = srtp_create(&session, &policy);
  if (status != srtp_err_status_ok) {
    if (error) *error = "srtp_create failed: " + std::to_string(static_cast<int>(status));
    return nullptr;
  }
  return session;
}

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

// `len` carries the size in and the new size out. For protection the buffer grows first, as
// libsrtp2 writes the tag past the input: with a 10-byte tag, 912 bytes end as 922 after the final
// trim. The upper limit keeps the size within int.
bool apply(srtp_t session, Transform fn, std::vector<std::byte>& packet, size_t minSize, bool grows) {
  if (packet.size() < minSize || packet.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 2)) {
    return false;
  }
  int len = static_cast<int>(packet.size());
  if (grows) packet.resize(packet.size() + srtpMaxOverhead());
  const bool ok = fn(session, packet.data(), &len) == srtp_err_status_ok;
  packet.resize(static_cast<size_t>(len));
  return ok;
}

}  // namespace

// Frees whichever session exists, so a failure on the inbound one in create() does not leak the
// outbound one.
struct SrtpSession::Sessions {
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
  ~Sessions() {
    if (outbound) srtp_dealloc(outbound);
    if (inbound) srtp_dealloc(inbound);
  }
};

size_t srtpKeyLength(SrtpProfile) { return SRTP_AES_128_KEY_LEN; }

size_t srtpSaltLength(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? SRTP_AEAD_SALT_LEN : SRTP_SALT_LEN;
}

size_t srtpMaxOverhead() { return SRTP_MAX_TRAILER_LEN + 4; }

// Needs 2 x (16 + 14) = 60 bytes for the SHA1 profile and 2 x (16 + 12) = 56 for GCM; bytes beyond
// that are ignored. Short input gives empty keys, which create() then refuses.
SrtpKeys srtpKeysFromExport(SrtpProfile profile, const std::vector<uint8_t>& material, bool weAreClient) {
  const size_t k = srtpKeyLength(profile);
  const size_t s = srtpSaltLength(profile);
  SrtpKeys keys;
  keys.profile = profile;
  if (material.size() < 2 * (k + s)) return keys;
  // RFC 5764 layout: client key, server key, client salt, server salt.
  const uint8_t* clientKey = material.data();
  const uint8_t* serverKey = clientKey + k;
  const uint8_t* clientSalt = serverKey + k;
  const uint8_t* serverSalt = clientSalt + s;
  std::vector<uint8_t> client(clientKey, clientKey + k);
  client.insert(client.end(), clientSalt, clientSalt + s);
  std::vector<uint8_t> server(serverKey, serverKey + k);
  server.insert(server.end(), serverSalt, serverSalt + s);
  keys.local = weAreClient ? client : server;
  keys.remote = weAreClient ? server : client;
  return keys;
}

std::unique_ptr<SrtpSession> SrtpSession::create(const SrtpKeys& keys, std::string* error) {
  if (!initLibrary(error)) return nullptr;
  // srtp_create receives a bare pointer without a length, so a short key has to be stopped here or
  // it would be read past its end.
  const size_t need = srtpKeyLength(keys.profile) + srtpSaltLength(keys.profile);
  if (keys.local.size() != need || keys.remote.size() != need) {
    if (error) *error = "SRTP keys of the wrong length";
    return nullptr;
  }
  auto sessions = std::make_unique<Sessions>();
  sessions->outbound = makeSession(keys.profile, keys.local, ssrc_any_outbound, error);
  if (!sessions->outbound) return nullptr;
  sessions->inbound = makeSession(keys.profile, keys.remote, ssrc_any_inbound, error);
  if (!sessions->inbound) return nullptr;
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(sessions)));
}

SrtpSession::SrtpSession(std::unique_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}
// Defaulted here, where Sessions is complete, as unique_ptr's deleter requires.
SrtpSession::~SrtpSession() = default;

bool SrtpSession::protectRtp(std::vector<std::byte>& packet) {
  std::lock_guard lock(sendMutex_);
  return apply(sessions_->outbound, srtp_protect, packet, kMinRtp, true);
}

bool SrtpSession::protectRtcp(std::vector<std::byte>& packet) {
  std::lock_guard lock(sendMutex_);
  return apply(sessions_->outbound, srtp_protect_rtcp, packet, kMinRtcp, true);
}

bool SrtpSession::unprotectRtp(std::vector<std::byte>& packet) {
  std::lock_guard lock(receiveMutex_);
  return apply(sessions_->inbound, srtp_unprotect, packet, kMinRtp, false);
}

bool SrtpSession::unprotectRtcp(std::vector<std::byte>& packet) {
  std::lock_guard lock(receiveMutex_);
  return apply(sessions_->inbound, srtp_unprotect_rtcp, packet, kMinRtcp, false);
}

}  // namespace brevanta::rtc

/*
 * Runs a DTLS 1.2 session on OpenSSL without a socket and turns the finished handshake into SRTP
 * keys. receive() puts one datagram into a memory BIO and calls advance(), which drives the
 * handshake or, once connected, reads until the peer's close shows up. What OpenSSL writes goes
 * through a custom BIO to the send handler, during the same call. verify() runs inside the
 * handshake and checks the peer's certificate against the expected fingerprint; finishHandshake()
 * exports keys only after that check has passed. start() reports a set-up that ended without an
 * SSL object, because the constructor calls no handler for it.
 */
#include "rtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "rtc/certificate.h"
#include "rtc/debug_log.h"

namespace brevanta::rtc {

namespace {

// Leaves room for the ICE, UDP and IP headers inside a common 1280-byte path MTU.
constexpr long kMtu = 1200;
// The first flight often goes out before the gateway has set up its end of DTLS and is lost; a short first
// wait repairs that without costing a visible delay at the start of a stream.
constexpr unsigned kFirstRetransmitMicros = 100'000;
// Six doublings of the first wait: 0.1, 0.2, 0.4, 0.8, 1.6, 3.2 and 6.4 seconds, after which the
// wait stays the same.
constexpr unsigned kMaxRetransmitMicros = 6'400'000;
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr const char* kExportLabel = "EXTRACTOR-dtls_srtp";

// Drains this thread's OpenSSL error queue, oldest entry first, so nothing is left behind to be
// blamed on a later call.
std::string takeOpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The slot is registered once per process and shared by all transports; verify() uses it to get
// from an SSL object back to its Impl.
int exIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL passes 0 when it first arms the timer and the last wait after each expiry, so 100,000
// becomes 200,000.
unsigned retransmitTimer(SSL*, unsigned previousMicros) {
  if (previousMicros == 0) return kFirstRetransmitMicros;
  return std::min(previousMicros * 2, kMaxRetransmitMicros);
}

}  // namespace

struct DtlsTransport::Impl {
  Role role;
  std::string remoteFingerprint;
  Handlers handlers;
  State state = State::Handshaking;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // The SSL object owns one reference and Impl another, which the destructor releases separately.
  BIO* in = nullptr;
  std::optional<SrtpKeys> keys;
  bool fingerprintChecked = false;
  // Also filled by verify() on a mismatch, since advance() prefers this text to OpenSSL's general
  // one.
  std::string setupError;

  static BIO_METHOD* outMethod();
  static int outWrite(BIO* bio, const char* data, int size);
  static long outCtrl(BIO* bio, int cmd, long num, void* ptr);
  static int verify(int preverified, X509_STORE_CTX* store);

  bool setUp();
  void advance();
  void finishHandshake();
  void fail(const std::string& reason);
  void setState(State s, const std::string& reason);
};

BIO_METHOD* DtlsTransport::Impl::outMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brevanta-dtls-out");
    BIO_meth_set_write(m, &Impl::outWrite);
    BIO_meth_set_ctrl(m, &Impl::outCtrl);
    // A BIO not marked as initialised is refused by BIO_write, so the flag is set on creation; the
    // Impl pointer is attached later in setUp().
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Reports the full size even if no handler is set, so OpenSSL sees no short write; a lost datagram
// is left to the retransmission timer.
int DtlsTransport::Impl::outWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<Impl*>(BIO_get_data(bio));
  if (self && self->handlers.send && size > 0) {
    self->handlers.send(reinterpret_cast<const std::byte*>(data), static_cast<size_t>(size));
  }
  return size;
}

long DtlsTransport::Impl::outCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes after writing a flight and takes 0 as a failure, so the flush must report
    // success although nothing is buffered here.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    default:
      return 0;
  }
}

int DtlsTransport::Impl::verify(int, X509_STORE_CTX* store) {
  // Self-signed certificates are the rule here; the only trust anchor is the signalled fingerprint.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<Impl*>(SSL_get_ex_data(ssl, exIndex())) : nullptr;
  if (!self) return 0;
  // The callback also runs for issuer certificates; only the peer's own, at depth 0, is compared
  // with the fingerprint.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  const std::string seen = certificateFingerprint(X509_STORE_CTX_get_current_cert(store));
  if (!fingerprintsMatch(seen, self->remoteFingerprint)) {
    self->setupError = "peer certificate does not match the signalled fingerprint";
    return 0;
  }
  self->fingerprintChecked = true;
  return 1;
}

bool DtlsTransport::Impl::setUp() {
  const Certificate* cert = localCertificate();
  if (!cert) {
    setupError = "no local certificate";
    return false;
  }
  ERR_clear_error();
  ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return false;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success, the reverse of the two calls before it.
  if (SSL_CTX_use_certificate(ctx, cert->x509) != 1 || SSL_CTX_use_PrivateKey(ctx, cert->key) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0) {
    return false;
  }
  // The second flag matters to a server: without it a client could complete the handshake without
  // sending a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Impl::verify);
  ssl = SSL_new(ctx);
  if (!ssl) return false;
  // This pointer and the one given to the outgoing BIO require Impl to keep its address as long as
  // the SSL object lives.
  SSL_set_ex_data(ssl, exIndex(), this);
  in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(outMethod());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    in = nullptr;
    return false;
  }
  // An empty memory BIO then means "try again", which advance() sees as WANT_READ, instead of end
  // of file.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_data(out, this);
  BIO_up_ref(in);  // SSL_set_bio takes one reference; we keep one to write into
  SSL_set_bio(ssl, in, out);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kMtu);
  DTLS_set_timer_cb(ssl, &retransmitTimer);
  if (role == Role::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return true;
}

// The state changes before the handler runs, so a handler that asks for state() gets the new one;
// repeating the current state reports nothing.
void DtlsTransport::Impl::setState(State s, const std::string& reason) {
  if (state == s) return;
  state = s;
  debugLog("dtls: state " + std::to_string(static_cast<int>(s)) + (reason.empty() ? "" : " " + reason));
  if (handlers.stateChanged) handlers.stateChanged(s, reason);
}

void DtlsTransport::Impl::fail(const std::string& reason) {
  setState(State::Failed, reason.empty() ? "DTLS failure" : reason);
}

void DtlsTransport::Impl::finishHandshake() {
  // Without an accepted certificate the peer is unidentified, so the handshake is refused before
  // keys are exported.
  if (!fingerprintChecked) {
    fail("peer presented no certificate");
    return;
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  if (!profile) {
    fail("peer did not negotiate DTLS-SRTP");
    return;
  }
  const SrtpProfile p =
      profile->id == SRTP_AEAD_AES_128_GCM ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
  if (profile->id != SRTP_AEAD_AES_128_GCM && profile->id != SRTP_AES128_CM_SHA1_80) {
    fail("unsupported SRTP profile");
    return;
  }
  // One key and one salt for each direction: 2 * (16 + 12) = 56 bytes for AES-128-GCM, 2 * (16 +
  // 14) = 60 for AES-CM.
  std::vector<uint8_t> material(2 * (srtpKeyLength(p) + srtpSaltLength(p)));
  if (SSL_export_keying_material(ssl, material.data(), material.size(), kExportLabel,
                                 std::char_traits<char>::length(kExportLabel), nullptr, 0, 0) != 1) {
    fail("cannot export keying material: " + takeOpenSslErrors());
    return;
  }
  // The role decides which half is local, so both ends get the same keys mirrored. They are stored
  // before Connected is reported, so the handler can already fetch them.
  keys = srtpKeysFromExport(p, material, role == Role::Client);
  debugLog(std::string("dtls: keys for the ") + (role == Role::Client ? "client" : "server") + " role, profile " +
           profile->name);
  setState(State::Connected, {});
}

void DtlsTransport::Impl::advance() {
  // SSL_get_error also looks at the thread's error queue; an old entry there would turn a plain
  // wait for data into a failure.
  ERR_clear_error();
  if (state == State::Handshaking) {
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      finishHandshake();
    } else {
      const int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        const std::string openssl = takeOpenSslErrors();
        fail(!setupError.empty() ? setupError : "DTLS handshake failed: " + openssl);
      }
      return;
    }
  }
  // finishHandshake() may have failed. If it connected, reading goes on at once, as more records
  // may be waiting in the same datagram.
  if (state != State::Connected) return;
  // No application data travels here; reading only notices close_notify and alerts.
  char buf[2048];
  for (;;) {
    const int r = SSL_read(ssl, buf, sizeof buf);
    if (r > 0) continue;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_ZERO_RETURN) {
      setState(State::Closed, "peer closed");
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      fail("DTLS read failed: " + takeOpenSslErrors());
    }
    return;
  }
}

DtlsTransport::DtlsTransport(Role role, std::string remoteFingerprint, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  impl_->role = role;
  impl_->remoteFingerprint = std::move(remoteFingerprint);
  impl_->handlers = std::move(handlers);
  if (!impl_->setUp() && impl_->setupError.empty()) {
    impl_->setupError = "cannot set up DTLS: " + takeOpenSslErrors();
  }
}

DtlsTransport::~DtlsTransport() {
  if (impl_->ssl) SSL_free(impl_->ssl);  // frees both BIOs' SSL references
  if (impl_->in) BIO_free(impl_->in);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

DtlsTransport::Role DtlsTransport::role() const { return impl_->role; }
DtlsTransport::State DtlsTransport::state() const { return impl_->state; }

void DtlsTransport::start() {
  if (!impl_->ssl) {
    impl_->fail(impl_->setupError);
    return;
  }
  if (impl_->role == Role::Client) impl_->advance();
}

void DtlsTransport::receive(const std::byte* data, size_t size) {
  // The upper bound also keeps the size within int for BIO_write.
  if (!impl_->ssl || size == 0 || size > 65536) return;
  if (impl_->state != State::Handshaking && impl_->state != State::Connected) return;
  BIO_write(impl_->in, data, static_cast<int>(size));
  impl_->advance();
  // Whatever OpenSSL did not consume belongs to no record; never let it prefix the next datagram.
  (void)BIO_reset(impl_->in);
}

std::optional<long> DtlsTransport::timeoutMillis() {
  if (!impl_->ssl || impl_->state != State::Handshaking) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  // Rounds down to whole milliseconds: 99,900 microseconds gives 99.
  return static_cast<long>(tv.tv_sec) * 1000 + static_cast<long>(tv.tv_usec) / 1000;
}

void DtlsTransport::handleTimeout() {
  if (!impl_->ssl || impl_->state != State::Handshaking) return;
  ERR_clear_error();
  // Does nothing before the timer is due. After that OpenSSL asks retransmitTimer() for the next
  // wait and resends its last flight; a negative result means it gave up or could not send.
  if (DTLSv1_handle_timeout(impl_->ssl) < 0) {
    impl_->fail("DTLS handshake timed out: " + takeOpenSslErrors());
  }
}

void DtlsTransport::close() {
  if (!impl_->ssl) return;
  if (impl_->state == State::Connected) {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);
  }
  // Set directly and not through setState(), so stateChanged stays silent when the owner closes.
  // receive() drops datagrams from here on.
  impl_->state = State::Closed;
}

std::optional<SrtpKeys> DtlsTransport::srtpKeys() const { return impl_->keys; }

}  // namespace brevanta::rtc

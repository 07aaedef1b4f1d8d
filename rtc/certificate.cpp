/*
 * Makes the process's self-signed certificate on first request and renders and compares
 * certificate fingerprints. Creation, signing and fingerprinting happen once, and later callers
 * share the resulting pointer.
 */
#include "rtc/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

#include "rtc/debug_log.h"

namespace brevanta::rtc {

namespace {

Certificate* makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return nullptr;
  X509* x = X509_new();
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Version 2 encodes X.509 v3, as the field counts from zero. The shift keeps the serial within
  // 63 bits.
  bool ok = x && X509_set_version(x, 2) &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) &&
            // A day back covers clocks that run slightly behind the peer's.
            X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
            X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) && X509_set_pubkey(x, key);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(x);
    // Issuer equal to subject makes it self-signed. Signing comes last because the signature
    // covers the fields set before it.
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("brevanta"), -1, -1, 0) &&
         X509_set_issuer_name(x, name) && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (!ok) {
    X509_free(x);
    EVP_PKEY_free(key);
    debugLog("certificate: OpenSSL refused to make one");
    return nullptr;
  }
  auto* cert = new Certificate;
  cert->x509 = x;
  cert->key = key;
  cert->fingerprint = certificateFingerprint(x);
  return cert;
}

}  // namespace

// Static initialisation runs once even with concurrent first callers, and a null result is kept
// too, so a failure is not retried.
const Certificate* localCertificate() {
  // Deliberately never freed: transports on other threads may still use it during exit.
  static const Certificate* cert = makeCertificate();
  return cert;
}

std::string certificateFingerprint(X509* x509) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!x509 || !X509_digest(x509, EVP_sha256(), md, &n)) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // 32 digest bytes need 64 digits and 31 colons, 95 characters in all.
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

bool fingerprintsMatch(std::string_view a, std::string_view b) {
  // Two empty strings do not match, so a failed digest cannot equal another failed one.
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace brevanta::rtc

// The self-signed ECDSA P-256 certificate that every DTLS transport of this process presents.
#pragma once

#include <openssl/types.h>

#include <string>

namespace brevanta::rtc {

struct Certificate {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  // SHA-256 of the DER form as upper-case hex pairs joined by ':', as a=fingerprint writes it.
  std::string fingerprint;
};

// Made on first use, kept for the life of the process. Null when OpenSSL cannot make one.
const Certificate* localCertificate();

// The SHA-256 fingerprint of any certificate, in the same form.
std::string certificateFingerprint(X509* x509);

// Compares two fingerprints in a=fingerprint form, ignoring case.
bool fingerprintsMatch(std::string_view a, std::string_view b);

}  // namespace brevanta::rtc

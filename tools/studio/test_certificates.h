// A throw-away certificate authority and a server certificate it signs, for HTTPS on this machine only.
// Clients trust the authority through SSL_CERT_FILE.
#pragma once

#include <filesystem>
#include <string>

namespace brevanta::studio {

struct CertificateFiles {
  std::filesystem::path authority;    // ca.pem: what SSL_CERT_FILE points at
  std::filesystem::path certificate;  // server.pem
  std::filesystem::path key;          // server-key.pem (mode 0600)

  static CertificateFiles in(const std::filesystem::path& dir);
  bool exist() const;
};

// Writes a fresh authority and a certificate for localhost, 127.0.0.1 and ::1 into `dir` (created when
// missing). Every call makes a new authority, so a second directory holds one that the first does not
// trust. Returns why it failed, or an empty text.
std::string writeTestCertificates(const std::filesystem::path& dir);

}  // namespace brevanta::studio

/*
 * Makes two P-256 key pairs with OpenSSL, a self-signed authority from the first and a server
 * certificate for the second, signed by that authority, and writes them as PEM files.
 * makeCertificate fills in the fields, then the extensions, then signs; writePem stores each
 * result with its file mode. The helpers report failure as false or null, and
 * writeTestCertificates turns that into a text. The authority's private key is not written, so
 * nothing more can be issued under it once the call returns.
 */
#include "tools/studio/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace brevanta::studio {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;

constexpr long kValiditySeconds = 30L * 24 * 3600;

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // There is no configuration database behind the context, so `value` must be complete in itself
  // and cannot refer to a named section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so `ext` is still ours to free whether or not it succeeded. The -1
  // appends it after the extensions already there.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  // Writes into the certificate's own serial number, so there is no separate integer to free.
  // Since BN_free accepts null, the failure path needs no branch.
  const bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// Issued by `issuer` (signed with `issuerKey`), or self-signed when `issuer` is null.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  Cert cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extensions
  // added below.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) return nullptr;
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a
  // certificate made just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Brevanta test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be complete before it is
  // copied as the issuer name below.
  X509* signer = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;

  // The order matters: "hash" is computed from the public key set above, and the authority
  // identifier is taken from the signer's subject identifier, which for a self-signed certificate
  // is the one just added.
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers all the fields and extensions; a later change
  // would make it invalid.
  if (!ok || X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool writePem(const std::filesystem::path& file, bool secret, auto&& write) {
  const mode_t mode = secret ? 0600 : 0644;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open() counts only when the file is created and is cut down by the umask.
  // fchmod also corrects a file that already existed, before any key bytes go in.
  FILE* f = ::fchmod(fd, mode) == 0 ? ::fdopen(fd, "w") : nullptr;
  if (!f) {
    ::close(fd);
    return false;
  }
  const bool ok = write(f);
  // fclose runs first so the file is closed even when `write` failed, and its result catches
  // buffered data that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

CertificateFiles CertificateFiles::in(const std::filesystem::path& dir) {
  return CertificateFiles{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
}

bool CertificateFiles::exist() const {
  // With an error code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(authority, ec) && std::filesystem::exists(certificate, ec) &&
         std::filesystem::exists(key, ec);
}

std::string writeTestCertificates(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // This check decides, not `ec`: a directory that was already there is as good as a new one.
  if (!std::filesystem::is_directory(dir)) return "cannot create " + dir.string();

  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return "cannot make keys";
  Cert ca = makeCertificate(caKey.get(), "Brevanta test authority", nullptr, nullptr, true);
  if (!ca) return "cannot make the authority";
  Cert server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false);
  if (!server) return "cannot make the server certificate";

  const auto files = CertificateFiles::in(dir);
  if (!writePem(files.authority, false, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }) ||
      !writePem(files.certificate, false, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; }) ||
      !writePem(files.key, true, [&](FILE* f) {
        return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      })) {
    return "cannot write into " + dir.string();
  }
  return {};
}

}  // namespace brevanta::studio

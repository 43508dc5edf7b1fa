/*
 * Builds a one-off TLS identity with OpenSSL: an EC P-256 key and a version 3 certificate that it
 * signs with that same key, with subject and issuer both CN=127.0.0.1. The certificate has a
 * random positive serial, is valid from an hour ago for a day, and carries CA:TRUE and IP/DNS
 * subject alternative names, so clients can use it as its own CA file. Any OpenSSL or file failure
 * returns empty paths, and the unique_ptr deleters free the key, the certificate and the FILE on
 * every path.
 */
#include "tests/support/http/self_signed_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testhttp {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is given as both issuer and subject, which is the context a self-signed
  // extension needs.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

template <typename Write>
bool WritePem(const std::string& path, Write write) {
  // The "e" mode flag is the glibc close-on-exec extension, so the file descriptor is not passed
  // to child processes.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "we"));
  return file && write(file.get()) == 1;
}

}  // namespace

CertificateFiles MakeSelfSignedCertificate(const std::string& folder) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!key || !cert) return {};

  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  // Eight random bytes with the top bit cleared give a positive serial of up to 63 bits.
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);

  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 means X.509 v3, which extensions require. The chain stops at the first failed
  // step.
  const bool ok =
      serialSet && X509_set_version(cert.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 &&
      AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return {};

  CertificateFiles files{folder + "/server.crt", folder + "/server.key"};
  const bool written =
      WritePem(files.certificate, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); }) &&
      WritePem(files.privateKey, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
  // If the key write fails after the certificate file was written, that file stays in the folder
  // but empty paths are returned.
  return written ? files : CertificateFiles{};
}

}  // namespace testhttp

#pragma once
// A throw-away TLS identity for test servers.

#include <string>

namespace testhttp {

struct CertificateFiles {
  std::string certificate;  // PEM certificate, also usable as the CA file that trusts it
  std::string privateKey;   // PEM private key
};

// Makes a fresh P-256 key and a self-signed certificate for 127.0.0.1 and "localhost",
// valid from an hour ago for a day, and writes both as PEM files into the folder.
// Returns empty paths when OpenSSL fails.
CertificateFiles MakeSelfSignedCertificate(const std::string& folder);

}  // namespace testhttp

/*
 * Hashes a byte range with OpenSSL's one-shot MD5 and spells it out in hex, or returns an empty
 * string when the digest fails.
 */
#include "Orvane/upload/md5_hex.h"

#include <openssl/evp.h>

namespace upload {

std::string Md5Hex(const char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0x3a becomes "3a".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace upload

#pragma once
// The storage vendor's upload token "AccessKey:EncodedSign:EncodedPutPolicy" and the
// URL-safe Base64 its parts and the object names in request paths are written in.
// Pure functions, callable from any thread. A token is a secret: nothing here prints it.

#include <optional>
#include <string>

namespace upload {

struct UploadToken {
  std::string bucket;  // the put policy's "scope" up to its first ":"
};

// The token's bucket, or nothing when the token is not three non-empty parts of printable
// ASCII joined by ":" whose third part decodes to a JSON object with a non-empty text
// "scope" that names a bucket.
std::optional<UploadToken> ParseUploadToken(const std::string& token);

// URL-safe Base64 ("-" and "_" in place of "+" and "/") with "=" padding.
std::string UrlSafeBase64Encode(const std::string& bytes);

// Reverse of UrlSafeBase64Encode; padding may be left out. Nothing for text outside the
// alphabet.
std::optional<std::string> UrlSafeBase64Decode(const std::string& text);

}  // namespace upload

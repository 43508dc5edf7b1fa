/*
 * Checks an upload token's shape and takes the bucket name from its put policy. It also provides
 * URL-safe Base64 built on the standard codec. ParseUploadToken splits the token at its two colons
 * and decodes the third part with UrlSafeBase64Decode. It parses that as JSON without exceptions
 * and cuts "scope" at its first colon; a failure at any step yields nothing.
 */
#include "Orvane/upload/upload_token.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

#include "common/text/textcodec.h"

namespace upload {
namespace {

bool IsPrintableAscii(const std::string& text) {
  // Space, control bytes, DEL and any byte above 0x7E (negative as char) fail; an empty text
  // passes here, and the colon search then rejects it.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::string UrlSafeBase64Encode(const std::string& bytes) {
  std::string text = Base64EncodeToString(bytes).value_or(std::string());
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::string> UrlSafeBase64Decode(const std::string& text) {
  std::string standard = text;
  while (!standard.empty() && standard.back() == '=') standard.pop_back();
  // A length of 1 modulo 4 cannot come from Base64 (e.g. 5 characters left after stripping), and
  // the cap keeps the padded length within an int.
  if (standard.size() % 4 == 1 || standard.size() > static_cast<std::size_t>(INT_MAX - 4)) return std::nullopt;
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // Restores the padding: a 6-character text gets two '=' to reach 8, a multiple of 4 gets none.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return Base64DecodeToString(standard);
}

std::optional<UploadToken> ParseUploadToken(const std::string& token) {
  if (!IsPrintableAscii(token)) return std::nullopt;
  const std::size_t first = token.find(':');
  // For "ak:sig:pol" first is 2 and second is 6; the test below rejects an empty first or second
  // part, an empty third part and a third colon.
  const std::size_t second = first == std::string::npos ? first : token.find(':', first + 1);
  if (second == std::string::npos || first == 0 || second == first + 1 || second + 1 == token.size() ||
      token.find(':', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::optional<std::string> policyText = UrlSafeBase64Decode(token.substr(second + 1));
  if (!policyText) return std::nullopt;
  const nlohmann::json policy = nlohmann::json::parse(*policyText, nullptr, false);
  if (!policy.is_object()) return std::nullopt;
  const auto scope = policy.find("scope");
  if (scope == policy.end() || !scope->is_string()) return std::nullopt;
  const std::string& scopeText = scope->get_ref<const std::string&>();
  // A scope of "photos:a/b.png" yields the bucket "photos"; a scope without ':' is the bucket as a
  // whole.
  UploadToken parsed{scopeText.substr(0, scopeText.find(':'))};
  if (parsed.bucket.empty()) return std::nullopt;
  return parsed;
}

}  // namespace upload

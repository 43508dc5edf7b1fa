/*
 * Provides printf-style formatting into std::string, a table-driven Base64 codec over caller
 * buffers with string wrappers, and AES-128-ECB over OpenSSL's EVP interface with its cipher text
 * carried as Base64. The string wrappers call the buffer codec twice: first with a null buffer to
 * measure, then to fill a buffer of exactly that size. The AES pair uses OpenSSL's block Base64
 * routines instead of the local codec, and both directions share one helper that sets up a fresh
 * cipher context per call.
 */
#include "common/text/textcodec.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

std::string FormatStringV(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list measure_args;
  // vsnprintf consumes the va_list it is given, so the measuring pass uses a copy and args stays
  // usable for the writing pass.
  va_copy(measure_args, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure_args);
  va_end(measure_args);
  if (length <= 0) return {};
  std::string result(static_cast<std::size_t>(length), '\0');
  // The string's own terminator provides the length + 1st place.
  if (std::vsnprintf(result.data(), result.size() + 1, format, args) < 0) return {};
  // Example: format "a%cb" with argument 0 measures 3, but the string is cut back to "a".
  result.resize(std::strlen(result.c_str()));
  return result;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatStringV(format, args);
  va_end(args);
  return result;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

// Built at compile time: each of the 64 alphabet characters maps to its index and every other byte
// maps to kInvalid, "=" included, which is what stops Base64Decode at padding.
struct DecodeTable {
  int value[256];
  constexpr DecodeTable() : value() {
    for (int& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  }
};
constexpr DecodeTable kDecodeTable;

}  // namespace

int Base64Encode(const unsigned char* data, int data_length, unsigned char* out, int out_capacity) {
  const std::int64_t length = (data == nullptr || data_length < 0) ? 0 : data_length;
  // Four characters per started group of three bytes, computed in 64 bits so that a data_length
  // near INT_MAX cannot overflow; 4 bytes give (4 + 2) / 3 * 4 = 8.
  const std::int64_t encoded_length = (length + 2) / 3 * 4;
  if (out != nullptr && out_capacity > 0) {
    std::int64_t i = 0;
    for (std::int64_t in = 0; in < length && i + 3 < out_capacity; in += 3) {
      const std::int64_t left = length - in;
      const unsigned b0 = data[in];
      const unsigned b1 = left > 1 ? data[in + 1] : 0;
      const unsigned b2 = left > 2 ? data[in + 2] : 0;
      // Example "M" (0x4D): 0x4D >> 2 = 19 gives 'T', (0x4D & 3) << 4 = 16 gives 'Q', and with
      // left == 1 both remaining places become "=".
      out[i++] = kBase64Alphabet[b0 >> 2];
      out[i++] = kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
      out[i++] = left > 1 ? kBase64Alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
      out[i++] = left > 2 ? kBase64Alphabet[b2 & 0x3f] : '=';
    }
    if (i < out_capacity) out[i] = '\0';
  }
  return encoded_length > INT_MAX ? -1 : static_cast<int>(encoded_length);
}

int Base64Decode(const unsigned char* text, int text_length, unsigned char* out, int out_capacity,
                 int* written) {
  const std::int64_t length = (text == nullptr || text_length < 0) ? 0 : text_length;
  std::int64_t expected = length / 4 * 3;
  // Each trailing "=" lowers the count by one: "TQ==" gives 4 / 4 * 3 - 2 = 1.
  for (std::int64_t k = length - 1; k >= 0 && text[k] == '='; --k) --expected;
  if (expected < 0) expected = 0;

  int count = 0;
  if (out != nullptr && out_capacity > 0) {
    // bits collects six bits per character and only its low bits are ever read, so high bits
    // shifting out of the unsigned value do no harm; pending is below 8 after every step.
    std::uint32_t bits = 0;
    int pending = 0;
    for (std::int64_t k = 0; k < length && count < out_capacity; ++k) {
      const int value = kDecodeTable.value[text[k]];
      if (value == kInvalid) break;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      pending += 6;
      if (pending >= 8) {
        pending -= 8;
        // Trace "TQ": T = 19 leaves 6 pending; Q = 16 makes bits 19 << 6 | 16 = 1232 with 12
        // pending, so 4 remain and 1232 >> 4 = 77 ('M') is written.
        out[count++] = static_cast<unsigned char>(bits >> pending);
      }
    }
  }
  if (written != nullptr) *written = count;
  return static_cast<int>(expected);
}

std::optional<std::string> Base64EncodeToString(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  const int encoded_length = Base64Encode(data, length, nullptr, 0);
  if (encoded_length < 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(encoded_length), '\0');
  // The capacity equals the encoded length, so the last group still fits (i + 3 < n holds at i = n
  // - 4) and no NUL lands inside the string.
  Base64Encode(data, length, reinterpret_cast<unsigned char*>(text.data()), encoded_length);
  return text;
}

std::optional<std::string> Base64DecodeToString(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const auto* encoded = reinterpret_cast<const unsigned char*>(text.data());
  const int length = static_cast<int>(text.size());
  // For "TQ==" the measured size is 1, and the second pass writes exactly that one byte before
  // stopping at the first "=".
  std::string bytes(static_cast<std::size_t>(Base64Decode(encoded, length, nullptr, 0)), '\0');
  int written = 0;
  Base64Decode(encoded, length, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
               &written);
  if (static_cast<std::size_t>(written) != bytes.size()) return std::nullopt;
  return bytes;
}

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

constexpr int kAesBlock = 16;

struct AesKey {
  unsigned char bytes[kAesBlock] = {};
  explicit AesKey(const std::string& key) {
    std::memcpy(bytes, key.data(), key.size() < sizeof bytes ? key.size() : sizeof bytes);
  }
};

// Runs AES-128-ECB with PKCS#7 padding in one direction over `input`.
bool AesEcb(bool encrypt, const unsigned char* input, std::size_t input_length, const std::string& key,
            std::string& output) {
  if (input_length > static_cast<std::size_t>(INT_MAX - 2 * kAesBlock)) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  const AesKey aes_key(key);
  if (EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, aes_key.bytes, nullptr, encrypt ? 1 : 0) != 1)
    return false;
  // One spare block covers what Update may release beyond its input and one the padding block
  // Final may write.
  std::string buffer(input_length + 2 * kAesBlock, '\0');
  auto* buffer_bytes = reinterpret_cast<unsigned char*>(buffer.data());
  int update_length = 0;
  if (EVP_CipherUpdate(context.get(), buffer_bytes, &update_length, input, static_cast<int>(input_length)) != 1)
    return false;
  int final_length = 0;
  // When decrypting, Final checks the PKCS#7 padding of the last block, so a wrong key usually
  // fails here.
  if (EVP_CipherFinal_ex(context.get(), buffer_bytes + update_length, &final_length) != 1) return false;
  buffer.resize(static_cast<std::size_t>(update_length) + static_cast<std::size_t>(final_length));
  output = std::move(buffer);
  return true;
}

std::string_view TrimBlanksAndLineEnds(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Example: "  ab\r\n" gives "ab"; a text of blanks only gives an empty view.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string AesEcbEncryptToBase64(const std::string& plain, const std::string& key) {
  std::string cipher;
  if (!AesEcb(true, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), key, cipher)) return {};
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and a NUL.
  std::string base64(cipher.size() / 3 * 4 + 4 + 1, '\0');
  // Example: a 32-byte cipher text gets 32 / 3 * 4 + 4 + 1 = 45 bytes; EVP_EncodeBlock fills 44
  // characters plus the NUL and returns 44.
  const int encoded = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                      reinterpret_cast<const unsigned char*>(cipher.data()),
                                      static_cast<int>(cipher.size()));
  if (encoded < 0) return {};
  base64.resize(static_cast<std::size_t>(encoded));
  return base64;
}

std::string AesEcbDecryptFromBase64(const std::string& base64, const std::string& key) {
  const std::string_view text = TrimBlanksAndLineEnds(base64);
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  std::string cipher(text.size() / 4 * 3 + 4, '\0');
  int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded <= 0) return {};
  // The block decoder counts padding characters as zero bytes.
  for (std::size_t k = text.size(); k > 0 && k + 2 > text.size() && text[k - 1] == '='; --k) --decoded;
  if (decoded <= 0) return {};
  std::string plain;
  if (!AesEcb(false, reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<std::size_t>(decoded), key,
              plain))
    return {};
  return plain;
}

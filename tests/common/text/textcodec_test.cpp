/*
 * Exercises the text codecs: printf-style FormatString, Base64Encode and Base64Decode with their
 * capacity and measuring rules, the string wrappers that give a whole text or nothing, and
 * AES-128-ECB encryption to Base64 and back. Base64 output is checked against OpenSSL's
 * EVP_EncodeBlock. AES output is checked against the openssl command-line tool, run through popen
 * on a file in the test folder. AsString and Bytes convert between std::string and the unsigned
 * byte pointers the codec takes, keeping embedded NULs.
 */
#include "common/text/textcodec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

std::string AsString(const unsigned char* bytes, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// ---- Formatting --------------------------------------------------------------------

TEST(FormatStringTest, FormatsLikePrintf) {
  EXPECT_EQ(FormatString("%s", ""), "");
  EXPECT_EQ(FormatString("%s\\%d", "/home/u/folder", 7), "/home/u/folder\\7");
  EXPECT_EQ(FormatString("%s/%s/%s", "/a/", "alias", "global.ini"), "/a//alias/global.ini");
  EXPECT_EQ(FormatString("%d-%05.1f-%x", -3, 2.5, 255u), "-3-002.5-ff");
  EXPECT_EQ(FormatString("%s", "中文 text"), "中文 text");
}

TEST(FormatStringTest, InvalidUtf8PassesThroughUnchanged) {
  const std::string invalid = "a\xff\xfe\xc0\x80z";
  EXPECT_EQ(FormatString("[%s]", invalid.c_str()), "[" + invalid + "]");
  EXPECT_EQ(FormatString("%s", invalid.c_str()), invalid);
}

// The result ends at the first NUL of the formatted output, so a '\0' from %c drops everything
// after it.
TEST(FormatStringTest, ResultEndsAtAnEmbeddedNul) {
  EXPECT_EQ(FormatString("ab%cde", '\0'), "ab");
  EXPECT_EQ(FormatString("%c%s", '\0', "lost"), "");
}

// A 100000-character argument checks that the output is not cut at any fixed buffer size.
TEST(FormatStringTest, LongOutputIsComplete) {
  const std::string long_text(100000, 'x');
  EXPECT_EQ(FormatString("<%s>", long_text.c_str()), "<" + long_text + ">");
}

// ---- Base64 ------------------------------------------------------------------------

TEST(Base64EncodeTest, CapacityDecidesWhatIsWritten) {
  struct Case {
    int capacity;
    std::string written;  // bytes of the buffer afterwards; '#' is untouched
  };
  // The rows fit one rule. As many whole four-character groups as fit are written, then a NUL only
  // if a byte is left, and the return is always the full length 4. Capacity 3 holds no group, so
  // only the NUL is written; capacity 4 holds the group with no room for the NUL.
  const Case cases[] = {
      {0, "########"},
      {3, std::string("\0#######", 8)},
      {4, "YWJj####"},
      {5, std::string("YWJj\0###", 8)},
      {8, std::string("YWJj\0###", 8)},
  };
  for (const Case& c : cases) {
    unsigned char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    EXPECT_EQ(Base64Encode(Bytes("abc"), 3, buffer, c.capacity), 4) << c.capacity;
    EXPECT_EQ(AsString(buffer, sizeof buffer), c.written) << "capacity " << c.capacity;
  }
}

TEST(Base64EncodeTest, SmallBufferEndsAtTheLastWholeGroup) {
  unsigned char buffer[12];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  // Seven bytes encode to 12 characters in three groups. Capacity 7 fits one group plus the NUL at
  // index 4, so index 5 keeps its '#'.
  EXPECT_EQ(Base64Encode(Bytes("abcdefg"), 7, buffer, 7), 12);
  EXPECT_EQ(AsString(buffer, 6), std::string("YWJj\0#", 6));
}

TEST(Base64EncodeTest, MeasuresWithoutBuffer) {
  // A null buffer only measures, whatever capacity is passed.
  EXPECT_EQ(Base64Encode(Bytes("abcd"), 4, nullptr, 0), 8);
  EXPECT_EQ(Base64Encode(Bytes("abcd"), 4, nullptr, 100), 8);
  EXPECT_EQ(Base64Encode(nullptr, 0, nullptr, 0), 0);
  // A negative input length measures as zero characters.
  EXPECT_EQ(Base64Encode(Bytes("abc"), -5, nullptr, 0), 0);
}

TEST(Base64EncodeTest, PaddingOfShortGroups) {
  const std::pair<std::string, std::string> cases[] = {
      {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const auto& [plain, expected] : cases) {
    const int length = Base64Encode(Bytes(plain), static_cast<int>(plain.size()), nullptr, 0);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(length) + 1, 0);
    // The capacity equals the length, so no NUL is written; the zero checked at the end is the one
    // the vector was filled with.
    EXPECT_EQ(Base64Encode(Bytes(plain), static_cast<int>(plain.size()), buffer.data(), length), length);
    EXPECT_EQ(AsString(buffer.data(), buffer.size() - 1), expected);
    EXPECT_EQ(buffer.back(), 0);
  }
}

// OpenSSL's block coder is an independent oracle for every remainder and byte value.
TEST(Base64Test, AgreesWithOpenSslAndRoundTrips) {
  // The fixed seed keeps the data reproducible, and lengths 0 to 200 cover every remainder modulo
  // 3 many times.
  std::mt19937 random(12345);
  for (int length = 0; length <= 200; ++length) {
    std::vector<unsigned char> data(static_cast<std::size_t>(length));
    for (auto& byte : data) byte = static_cast<unsigned char>(random());
    // EVP_EncodeBlock writes four characters per started group of three bytes, then a NUL. For 200
    // bytes this gives 200/3*4+5 = 269, and 67 groups need 268 characters plus the NUL.
    std::vector<unsigned char> oracle(static_cast<std::size_t>(length) / 3 * 4 + 5);
    const int oracle_length = EVP_EncodeBlock(oracle.data(), data.data(), length);

    const int measured = Base64Encode(data.data(), length, nullptr, 0);
    ASSERT_EQ(measured, oracle_length);
    std::vector<unsigned char> encoded(static_cast<std::size_t>(measured) + 1, 0);
    Base64Encode(data.data(), length, encoded.data(), measured);
    ASSERT_EQ(AsString(encoded.data(), static_cast<std::size_t>(measured)),
              AsString(oracle.data(), static_cast<std::size_t>(oracle_length)));

    // With a null buffer, decoding returns the expected size, which for padded text must equal the
    // original length.
    const int expected = Base64Decode(encoded.data(), measured, nullptr, 0);
    ASSERT_EQ(expected, length);
    std::vector<unsigned char> decoded(static_cast<std::size_t>(expected) + 1);
    int written = -1;
    EXPECT_EQ(Base64Decode(encoded.data(), measured, decoded.data(), expected, &written), length);
    EXPECT_EQ(written, length);
    EXPECT_EQ(AsString(decoded.data(), static_cast<std::size_t>(written)),
              AsString(data.data(), data.size()));
  }
}

TEST(Base64DecodeTest, ReturnsExpectedSizeAndWritesWhatItCan) {
  struct Case {
    std::string text;
    int capacity;
    int returned;
    std::string written;
  };
  // The returned size fits length/4*3 minus every trailing '=', floored at zero. "YWJjZA===="
  // gives 2*3-4 = 2, and "YQ===" gives 3-3 = 0. The written bytes follow the decoded text up to
  // the capacity or the first byte outside the alphabet.
  const Case cases[] = {
      {"YWI=", 8, 2, "ab"},
      {"YQ==", 8, 1, "a"},
      {"YQ===", 8, 0, "a"},         // every "=" at the end counts, not only two
      {"YWJjZA====", 8, 2, "abcd"},
      {"YWJj", 8, 3, "abc"},
      {"YWJj", 2, 3, "ab"},         // the capacity ends the output
      {"YWJj", 0, 3, ""},           // measuring only
      {"YW\nJj", 8, 3, "a"},        // a line feed ends the decoding
      {"YW Jj", 8, 3, "a"},         // so does a blank
      {"YWJjZA==YQ", 8, 6, "abcd"}, // and "=" inside the text
      {"YWJjZA", 8, 3, "abcd"},     // missing padding: bits still decode
      {"=", 8, 0, ""},              // never a negative size
      {"", 8, 0, ""},
  };
  for (const Case& c : cases) {
    unsigned char buffer[8] = {};
    int written = -1;
    // A zero capacity passes a null buffer, so written must come back as zero.
    EXPECT_EQ(Base64Decode(Bytes(c.text), static_cast<int>(c.text.size()), c.capacity ? buffer : nullptr, c.capacity,
                           &written),
              c.returned)
        << c.text;
    // written counts what was stored and can exceed the returned size: "YWJjZA" stores four bytes
    // against an expected three.
    EXPECT_EQ(AsString(buffer, static_cast<std::size_t>(written)), c.written) << c.text;
  }
}

// ---- AES ---------------------------------------------------------------------------

std::string Unbase64(const std::string& text) {
  // Three bytes per four characters plus one spare, e.g. a 44-character AES result gives 34,
  // enough for its 32 bytes.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int written = 0;
  Base64Decode(Bytes(text), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), &written);
  return AsString(out.data(), static_cast<std::size_t>(written));
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    // High nibble first, so each byte becomes two lowercase digits in reading order.
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

// The openssl command-line tool encrypts the same plain text with the 16-byte key.
std::string OpensslEncrypt(const std::string& plain, const std::string& key16) {
  const std::string input = testsupport::WriteFile(testsupport::TestDir() + "plain.bin", plain);
  // -K takes the key as hex, -a -A writes the Base64 text on one line, and ECB mode needs no IV.
  const std::string command = "openssl enc -aes-128-ecb -K " + Hex(key16) + " -a -A -in '" + input + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // Failures return a text with a blank, which no Base64 result can equal, so the comparing test
  // fails visibly.
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char chunk[4096];
  for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
  if (pclose(pipe) != 0) return "openssl failed";
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

TEST(Base64StringTest, WholeTextsOrNothing) {
  EXPECT_EQ(Base64EncodeToString("ab"), "YWI=");
  EXPECT_EQ(Base64EncodeToString(std::string("\0\xff", 2)), "AP8=");
  EXPECT_EQ(Base64EncodeToString(""), "");
  const std::string bytes = testsupport::RandomBytes(1000, 7);
  // The encode wrapper's result is dereferenced here, so it holds its text inside a wrapper.
  EXPECT_EQ(Base64DecodeToString(*Base64EncodeToString(bytes)), bytes);

  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // A decode yields nullopt when it stops short of the expected size. "YQ==YWJj" expects 6 bytes
  // but stops at '=' after 1, and "YW*j" stops at '*'.
  const Case cases[] = {
      {"YWJj", "abc"}, {"YWI=", "ab"}, {"", ""},
      {"YW\nJj", std::nullopt},  // decoding stops at the line end, short of the expected size
      {"YQ==YWJj", std::nullopt}, {"YW*j", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64DecodeToString(c.text), c.bytes) << c.text;
}

TEST(AesTest, MatchesTheStandardKnownAnswer) {
  // AES-128 example vector: the first cipher block is the block cipher's own result,
  // the second one is a whole block of PKCS#7 padding.
  const std::string key("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  const std::string plain("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  const std::string cipher = Unbase64(AesEcbEncryptToBase64(plain, key));
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(Hex(cipher.substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(AesTest, AgreesWithTheOpensslTool) {
  struct Case {
    std::string plain;
    std::string key;
    std::string key16;  // the key the cipher must use
  };
  // The key16 column shows the key rule: shorter keys are filled with zero bytes up to 16, and
  // longer keys keep only their first 16 bytes.
  const Case cases[] = {
      {"abc", "abcde", std::string("abcde\0\0\0\0\0\0\0\0\0\0\0", 16)},
      {"exactly 16 bytes", "0123456789abcdef", "0123456789abcdef"},
      {"{\"task\":\"中文\",\"n\":1}", "app-id-longer-than-16", "app-id-longer-th"},
      {std::string("\0\xff\x01binary\n\r", 11), "k", std::string("k\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)},
      {std::string(1000, 'z'), "", std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    const std::string ours = AesEcbEncryptToBase64(c.plain, c.key);
    EXPECT_EQ(ours, OpensslEncrypt(c.plain, c.key16)) << c.key;
    EXPECT_EQ(AesEcbDecryptFromBase64(ours, c.key), c.plain) << c.key;
  }
}

TEST(AesTest, ShortKeysArePaddedWithZerosAndLongKeysCut) {
  const std::string plain = "some task text";
  EXPECT_EQ(AesEcbEncryptToBase64(plain, "abcde"), AesEcbEncryptToBase64(plain, std::string("abcde\0\0\0\0\0\0\0\0\0\0\0", 16)));
  EXPECT_EQ(AesEcbEncryptToBase64(plain, "0123456789abcdefWXYZ"), AesEcbEncryptToBase64(plain, "0123456789abcdef"));
  // A change in one key byte changes the cipher, so the filled key still depends on every given
  // byte.
  EXPECT_NE(AesEcbEncryptToBase64(plain, "abcde"), AesEcbEncryptToBase64(plain, "abcdf"));
}

TEST(AesTest, EmptyPlainTextIsOneBlockOfPadding) {
  const std::string cipher = AesEcbEncryptToBase64("", "key");
  // The 16 padding bytes take five whole groups and one group of one byte, so 6*4 = 24 characters.
  EXPECT_EQ(cipher.size(), 24u);
  EXPECT_EQ(cipher, OpensslEncrypt("", std::string("key\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)));
  // It decrypts back to the empty text, which is also what every failure gives.
  EXPECT_EQ(AesEcbDecryptFromBase64(cipher, "key"), "");
}

TEST(AesTest, FailuresGiveTheEmptyText) {
  // "secret content" is 14 bytes, so one 16-byte block and 24 characters; the cut lengths below
  // rely on this.
  const std::string cipher = AesEcbEncryptToBase64("secret content", "right key");
  ASSERT_EQ(AesEcbDecryptFromBase64(cipher, "right key"), "secret content");
  const std::string cases[] = {
      AesEcbDecryptFromBase64(cipher, "wrong key"),
      AesEcbDecryptFromBase64(cipher.substr(0, 23), "right key"),        // not a multiple of four
      AesEcbDecryptFromBase64(cipher.substr(0, 20), "right key"),        // not whole blocks
      AesEcbDecryptFromBase64("*" + cipher.substr(1), "right key"),      // outside the alphabet
      AesEcbDecryptFromBase64(cipher.substr(0, 12) + "\n" + cipher.substr(12), "right key"),  // inner line end
      AesEcbDecryptFromBase64("", "right key"),
      AesEcbDecryptFromBase64(" \r\n", "right key"),
  };
  // Each failing input decrypts to "", the same result an empty plain text gives.
  for (const std::string& result : cases) EXPECT_EQ(result, "");
}

TEST(AesTest, SurroundingBlanksAndLineEndsAreIgnored) {
  const std::string cipher = AesEcbEncryptToBase64("{\"a\":1}", "key");
  // Blanks and line ends around the text are trimmed, unlike an inner line end, which makes
  // decryption fail.
  for (const std::string& text : {cipher + "\n", cipher + "\r\n", "  " + cipher + " \t", "\n" + cipher}) {
    EXPECT_EQ(AesEcbDecryptFromBase64(text, "key"), "{\"a\":1}");
  }
}

}  // namespace

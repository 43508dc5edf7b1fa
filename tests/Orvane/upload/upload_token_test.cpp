/*
 * Checks that ParseUploadToken takes the bucket from the policy's scope up to its first colon. It
 * also checks that the URL-safe Base64 helpers round-trip bytes with '-' and '_', accept unpadded
 * input, and refuse '+' or '/' as well as a length no Base64 text can have.
 */
#include "Orvane/upload/upload_token.h"

#include <gtest/gtest.h>

namespace {

TEST(UploadTokenTest, TheBucketIsTheScopeUpToItsFirstColon) {
  // {"scope":"b-1"} and {"scope":"b-2:dir/key:x"}
  EXPECT_EQ(upload::ParseUploadToken("ak:sign:eyJzY29wZSI6ImItMSJ9")->bucket, "b-1");
  EXPECT_EQ(upload::ParseUploadToken("ak:sign:eyJzY29wZSI6ImItMjpkaXIva2V5OngifQ==")->bucket, "b-2");
}

TEST(UploadTokenTest, UrlSafeBase64RoundTrips) {
  // Bytes whose encoding lands on the alphabet's last two characters, '-' and '_'.
  const std::string bytes = "\xfb\xff\xfe?>~";
  EXPECT_EQ(upload::UrlSafeBase64Encode(bytes), "-__-Pz5-");
  EXPECT_EQ(upload::UrlSafeBase64Decode("-__-Pz5-"), bytes);
  EXPECT_EQ(upload::UrlSafeBase64Decode("cGtnL2EuemlwCg"), "pkg/a.zip\n");
  EXPECT_FALSE(upload::UrlSafeBase64Decode("+/+/"));
  // Five characters leave a remainder of 1 after groups of four, which no Base64 length can have.
  EXPECT_FALSE(upload::UrlSafeBase64Decode("abcde"));
}

}  // namespace

/*
 * Checks that HashText and HashKey give a different value for each of nine distinct names, the
 * empty one included, and that HashKey equals the low 32 bits of HashText.
 */
#include "common/text/hash_text.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(HashTextTest, DistinctNamesGetDistinctKeys) {
  const std::string names[] = {"getBaseParameter", "setLocalData", "fileOperation", "connect_device_socket",
                               "pluginSelect", "versionUpgrade", "127.0.0.1:9000", "127.0.0.1:9001", ""};
  std::set<std::uint64_t> hashes;
  std::set<std::int32_t> keys;
  for (const std::string& name : names) {
    hashes.insert(HashText(name));
    keys.insert(HashKey(name));
  }
  // A set as large as the input array means no two names collided.
  EXPECT_EQ(hashes.size(), std::size(names));
  EXPECT_EQ(keys.size(), std::size(names));
}

TEST(HashTextTest, KeyIsTheLowHalfOfTheHash) {
  for (const std::string name : {"getBaseParameter", "a", "中文"}) {
    EXPECT_EQ(HashText(name), HashText(std::string(name)));
    EXPECT_EQ(static_cast<std::uint32_t>(HashKey(name)), static_cast<std::uint32_t>(HashText(name) & 0xffffffffu));
  }
}

}  // namespace

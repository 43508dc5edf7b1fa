// The store on its own, built from its two values: task files are written encrypted
// under the key the suffix makes and read back only with that key.

#include <string>

#include <gtest/gtest.h>

#include "Orvane/store/local_data_store.h"
#include "tests/support/test_env.h"

namespace {

using testsupport::ReadFile;
using testsupport::TestDir;

TEST(LocalDataStore, TaskFileRoundTripNeedsTheSameSuffix) {
  const std::string data = TestDir() + "orvane";
  const LocalDataStore store(data, "k3Y!");
  store.Write({"com.a", 3}, "task.json", R"({"step":1})");

  const std::string stored = ReadFile(data + "/com.a/3/task.json");
  EXPECT_EQ(stored.find("step"), std::string::npos);  // encrypted on disk

  const auto file = store.Locate("com.a", 3, "task.json");
  ASSERT_TRUE(file.has_value());
  std::string row;
  ASSERT_TRUE(store.ReadRow(*file, "com.a", row));
  EXPECT_EQ(row, R"({"step":1})");

  // Another suffix is another key: the text does not decrypt and reads as empty.
  ASSERT_TRUE(LocalDataStore(data, "Zz9#").ReadRow(*file, "com.a", row));
  EXPECT_EQ(row, "");
}

TEST(LocalDataStore, RefusedNamesLocateNothing) {
  const LocalDataStore store(TestDir() + "orvane", "k3Y!");
  EXPECT_FALSE(store.Locate("..", 1, "a.json").has_value());
  EXPECT_FALSE(store.Locate("com.a", 1, "../../x.json").has_value());
  EXPECT_EQ(store.Locate("com.a", 1, "")->path, TestDir() + "orvane/com.a/1/");
}

}  // namespace

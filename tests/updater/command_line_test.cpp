/*
 * Tests the updater's reading of its --parm argument and its check on the value's length.
 */
#include "updater/command_line.h"

#include <gtest/gtest.h>

namespace {

// The value starts after the first "--parm=" and joins every later argument with a single space,
// keeping quotes and any later "--parm=". Without that option, the value is empty.
TEST(ParmValue, IsEverythingAfterTheFirstOption) {
  const struct {
    std::vector<std::string> arguments;
    std::string value;
  } cases[] = {
      {{"--parm=/home/u/.cache/LumoraAiDev/Temp/kstAb12Cd.tmp"}, "/home/u/.cache/LumoraAiDev/Temp/kstAb12Cd.tmp"},
      {{"--parm=/tmp/a b/kst1.tmp"}, "/tmp/a b/kst1.tmp"},
      {{"--parm=/tmp/a", "b/kst1.tmp"}, "/tmp/a b/kst1.tmp"},
      {{"-x", "--parm=\"/q\"", "--parm=/r"}, "\"/q\" --parm=/r"},
      {{"--parm="}, ""},
      {{"/tmp/kst1.tmp"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParmValue(c.arguments), c.value) << c.value;
}

// Length is counted in characters: the three-character name fails even though it takes nine bytes
// in UTF-8.
TEST(IsUsableParm, NeedsMoreThanThreeCharacters) {
  EXPECT_FALSE(IsUsableParm(""));
  EXPECT_FALSE(IsUsableParm("abc"));
  EXPECT_FALSE(IsUsableParm("文件名"));
  EXPECT_TRUE(IsUsableParm("abcd"));
  EXPECT_TRUE(IsUsableParm("/tmp"));
}

}  // namespace

/*
 * Checks that MessageCmdType takes cmdType only as an integer at the JSON top level and gives 0
 * otherwise.
 */
#include "Orvane/devices/message_summary.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(MessageCmdType, ReadsOnlyTheTopLevelInteger) {
  const struct {
    std::string text;
    int cmd_type;
  } cases[] = {
      {R"({"cmdType":150001,"data":"x"})", 150001},
      {R"({"data":{"cmdType":7},"cmdType":10000})", 10000},
      {R"({"data":{"cmdType":7}})", 0},
      {R"([{"cmdType":7}])", 0},
      {R"({"cmdType":"5"})", 0},
      {R"({"cmdType":{"a":1}})", 0},
      {R"({"cmdType":-3})", -3},
      {R"({"cmdType":42,"data":"broken)", 42},  // found before the text breaks off
      {"hello", 0},
      {"", 0},
      {"{\"stt\":\"\xff\",\"cmdType\":1}", 0},
  };
  // Text cut off after cmdType still yields it, while an invalid UTF-8 byte before it gives 0.
  for (const auto& test : cases) EXPECT_EQ(MessageCmdType(test.text), test.cmd_type) << test.text;
}

}  // namespace

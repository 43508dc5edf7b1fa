#include <sys/resource.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/store/yaml_to_json.h"
#include "tests/support/test_env.h"

namespace {

struct Case {
  const char* yaml;
  const char* json;  // nullptr: the conversion fails
};

void ExpectConversions(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    std::string json = "unchanged";
    const int result = YamlToJson(c->yaml, json);
    if (c->json) {
      EXPECT_EQ(result, 0) << c->yaml;
      EXPECT_EQ(json, c->json) << c->yaml;
    } else {
      EXPECT_EQ(result, 1) << c->yaml;
      EXPECT_EQ(json, "unchanged") << c->yaml;
    }
  }
}

TEST(YamlToJson, Table) {
  const Case cases[] = {
      {"a: 1\nb: [x, '123', 2.5]\nc: ~\nd: True\n", R"({"a":1,"b":["x","123",2.5],"c":null,"d":true})"},
      // Quoted and "!!str" texts stay strings.
      {"[\"true\", '~', 'null', \"\", '7']", R"(["true","~","null","","7"])"},
      {"[!!str 123, !!str true, !!str ~]", R"(["123","true","~"])"},
      // Null spellings.
      {"[~, null, Null, NULL]", "[null,null,null,null]"},
      {"a:\nb: 1\n", R"({"a":null,"b":1})"},
      {"", "null"},
      // Only these booleans.
      {"[true, True, false, False]", "[true,true,false,false]"},
      {"[yes, no, on, off, TRUE, FALSE]", R"(["yes","no","on","off","TRUE","FALSE"])"},
      // Integers before floating numbers.
      {"[007, -5, +5, 1.0, 0x10, 1e3, 12abc, 1_000]", R"([7,-5,5,1.0,16.0,1000.0,"12abc","1_000"])"},
      {"[9223372036854775807, -9223372036854775808, 12345678901234567890]",
       "[9223372036854775807,-9223372036854775808,1.2345678901234567e+19]"},
      {"[inf, nan, -Infinity, .inf, 1e400, 1e-400]", R"([null,null,null,".inf","1e400","1e-400"])"},
      // Keys are text as written; a null key is "null"; the later duplicate wins.
      {"~: 1\n1: a\ntrue: b\n", R"({"1":"a","null":1,"true":"b"})"},
      {"a: 1\na: 2\n", R"({"a":2})"},
      {"? [a, b]\n: 1\n", nullptr},
      {"? {a: 1}\n: 1\n", nullptr},
      // Only the first document.
      {"a: 1\n---\nb: 2\n", R"({"a":1})"},
      {"a: 1\n---\n[unclosed\n", R"({"a":1})"},
      // Aliases are expanded.
      {"base: &b {x: 1}\nuse: *b\n", R"({"base":{"x":1},"use":{"x":1}})"},
      // Text as UTF-8, nothing escaped beyond JSON's needs.
      {"name: \"\xE4\xB8\xAD \\\" \\n\"", "{\"name\":\"\xE4\xB8\xAD \\\" \\n\"}"},
      // Malformed YAML.
      {"a: [1, 2\n", nullptr},
      {"a: b: c\n", nullptr},
      {"*unknown\n", nullptr},
  };
  ExpectConversions(std::begin(cases), std::end(cases));
}

TEST(YamlToJson, NullTextIsAnEmptyDocument) {
  std::string json;
  EXPECT_EQ(YamlToJson(nullptr, json), 0);
  EXPECT_EQ(json, "null");
}

TEST(YamlToJson, SelfReferencingAliasFails) {
  const Case cases[] = {
      {"&a [*a]", nullptr},
      {"&a {x: *a}", nullptr},
      {"&a [1, [2, *a]]", nullptr},
  };
  ExpectConversions(std::begin(cases), std::end(cases));
}

long PeakMemoryKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(YamlToJson, AliasBombFailsFastWithBoundedMemory) {
  // Nine levels of nine aliases each would expand to 9^9 (387 million) texts.
  std::string yaml = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int k = 0; k < 9; ++k) yaml += (k ? ", " : "") + prev;
    yaml += "]\n";
  }
  const long before = PeakMemoryKiB();
  const auto start = std::chrono::steady_clock::now();
  std::string json;
  EXPECT_EQ(YamlToJson(yaml.c_str(), json), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_LT(PeakMemoryKiB() - before, 256 * 1024);
}

// A route file that names one anchored list of points in every route: small, and far
// larger once expanded, yet well within what memory allows.
TEST(YamlToJson, AFileReusingAnAnchoredListInManyRoutesConverts) {
  std::string yaml = "points: &p\n";
  for (int i = 0; i < 50; ++i) yaml += "  - [116.3" + std::to_string(10000 + i) + ", 39.91" + std::to_string(1000 + i) + "]\n";
  yaml += "routes:\n";
  for (int i = 0; i < 500; ++i) yaml += "  - {id: " + std::to_string(i) + ", points: *p}\n";
  ASSERT_LT(yaml.size(), 16u * 1024);
  std::string json;
  ASSERT_EQ(YamlToJson(yaml.c_str(), json), 0);
  const nlohmann::json converted = nlohmann::json::parse(json);
  ASSERT_EQ(converted["routes"].size(), 500u);
  EXPECT_EQ(converted["routes"][499]["points"], converted["points"]);
  EXPECT_EQ(converted["routes"][499]["points"][49][0], 116.310049);
  EXPECT_LT(json.size(), 1u << 20);
}

TEST(YamlToJson, LargeDocumentWithoutAliasesConverts) {
  std::string yaml;
  for (int i = 0; i < 30000; ++i) yaml += "- {k: " + std::to_string(i) + ", v: [a, b, c]}\n";
  std::string json;
  ASSERT_EQ(YamlToJson(yaml.c_str(), json), 0);
  EXPECT_EQ(json.rfind(R"({"k":29999,"v":["a","b","c"]}])"), json.size() - 30);
}

// A comma-decimal locale (numbers only, over the ASCII character map, so it compiles in
// a moment) is made in the test's own folder; the numbers must read the same under it.
TEST(YamlToJson, NumbersIgnoreTheLocale) {
  const std::string folder = testsupport::TestDir() + "locales";
  testsupport::WriteFile(folder + "/comma.def",
                         "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3\nEND LC_NUMERIC\n");
  // localedef reports the categories the definition leaves out, and writes the locale.
  const std::string command =
      "localedef -c -i '" + folder + "/comma.def' -f ANSI_X3.4-1968 '" + folder + "/comma' >/dev/null 2>&1";
  if (std::system(command.c_str()) == -1) GTEST_SKIP() << "localedef cannot run here";
  setenv("LOCPATH", folder.c_str(), 1);
  if (std::setlocale(LC_ALL, "comma") == nullptr) GTEST_SKIP() << "no comma-decimal locale can be made here";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  std::string json;
  EXPECT_EQ(YamlToJson("a: 2.5\nb: [1e3, 0x1p-1, '2,5', 2,5]\n", json), 0);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(json, R"({"a":2.5,"b":[1000.0,0.5,"2,5",2,5]})");
}

}  // namespace

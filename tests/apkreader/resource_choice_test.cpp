/*
 * Tests how apkreader picks one value for a resource id among several configurations. Each table
 * is written with the testarsc builder and read by a ResourcesParser held in the fixture. The
 * tests then check ResolveValue with ValueText, and reference following. They also cover icon
 * choice by screen density, version code text, and repair of surrogate pairs in UTF-8 pool
 * strings.
 */
#include "apkreader/resource_choice.h"

#include <gtest/gtest.h>

#include <sstream>

#include "apkreader/byte_reader.h"
#include "tests/apkreader/arsc_writer.h"

namespace {

using testarsc::Config;
using testarsc::Entry;
using testarsc::Package;
using testarsc::Table;
using testarsc::TypeChunk;
using testarsc::Value;

// Value type bytes used in entries: a reference holds a resource id in its data, and a string
// holds a global pool index.
constexpr std::uint8_t kReference = 0x01;
constexpr std::uint8_t kString = 0x03;

// Type 1 "string" and type 2 "mipmap" of package 0x7f: ids 0x7f01xxxx and 0x7f02xxxx.
constexpr std::uint32_t String(std::uint32_t index) { return 0x7f010000 | index; }
// Entry index in the low 16 bits. For example, Mipmap(0) is 0x7f020000.
constexpr std::uint32_t Mipmap(std::uint32_t index) { return 0x7f020000 | index; }

// Every entry gets the same key "k", since these tests look entries up only by id.
Entry Simple(Value value) {
  Entry entry;
  entry.key = "k";
  entry.value = value;
  return entry;
}

// The vector position is the entry index, and std::nullopt leaves that index absent in this
// configuration.
TypeChunk Chunk(std::uint8_t type, Config config, std::vector<std::optional<Entry>> entries) {
  TypeChunk chunk;
  chunk.type_id = type;
  chunk.config = std::move(config);
  chunk.entries = std::move(entries);
  return chunk;
}

Config Language(const std::string& language) {
  Config config;
  config.language = language;
  return config;
}

// sdk defaults to 4, so Density(480) differs from Density(480, 26) only in sdk.
Config Density(std::uint16_t density, std::uint16_t sdk = 4) {
  Config config;
  config.density = density;
  config.sdk = sdk;
  return config;
}

// Each Read replaces the previous parser, so a test may build several tables in turn.
class ResourceChoiceTest : public ::testing::Test {
 protected:
  // Reads a table of the given global strings and type chunks.
  const ResourcesParser& Read(std::vector<std::string> strings, std::vector<TypeChunk> chunks) {
    Table table;
    table.strings = std::move(strings);
    Package package;
    package.type_names = {"string", "mipmap"};
    package.chunks = std::move(chunks);
    table.packages = {package};
    const std::string bytes = testarsc::Build(table);
    // emplace destroys any earlier parser first. All parsers print into the same out_ stream.
    parser_.emplace(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), out_);
    return *parser_;
  }

  // Returns std::nullopt both when the id resolves to nothing and when ValueText has no text for
  // the value.
  std::optional<std::string> Text(std::uint32_t id) const {
    const auto value = apkreader::ResolveValue(*parser_, id);
    return value ? apkreader::ValueText(*parser_, *value) : std::nullopt;
  }

  std::ostringstream out_;
  std::optional<ResourcesParser> parser_;
};

TEST_F(ResourceChoiceTest, TextsComeFromTheDefaultConfigurationElseTheLast) {
  // The fields the reader keeps all equal the default's, and only the trailing bytes differ.
  Config round;  // a qualifier only past the fields the reader keeps (a round screen)
  round.later_fields = std::string(12, '\0') + "\x02";
  // Pool indices: 0 Default, 1 Chinese, 2 Azeri, 3 French, 4 German, 5 Round, 6 Azeri two.
  Read({"Default", "Chinese", "Azeri", "French", "German", "Round", "Azeri two"},
       {
           Chunk(1, round, {std::nullopt, std::nullopt, Simple({kString, 5})}),
           Chunk(1, Language("zh"), {Simple({kString, 1}), Simple({kString, 3})}),
           Chunk(1, {}, {Simple({kString, 0})}),
           Chunk(1, Language("az"), {Simple({kString, 2}), Simple({kString, 4}), Simple({kString, 6})}),
       });
  // Index 0 is held by zh, the default and az, and the default wins even though az comes later.
  EXPECT_EQ(Text(String(0)), "Default");    // held by the default configuration, not last
  // Index 1 is held by zh (pool index 3) and az (pool index 4). Without a default the last one,
  // az, gives German.
  EXPECT_EQ(Text(String(1)), "German");     // no default: the last configuration
  // Index 2 is held by the round chunk and by az. The round chunk is not treated as default, so
  // the last one, az, wins.
  EXPECT_EQ(Text(String(2)), "Azeri two");  // the round screen's value is no default
  EXPECT_EQ(Text(String(3)), std::nullopt);
}

TEST_F(ResourceChoiceTest, ReferencesAreFollowedUpToEightStepsAndNeverRoundACycle) {
  // Entry i refers to entry i + 1 up to entry 9, which holds the text; 10 and 11 refer
  // to each other; 12 refers to @null.
  std::vector<std::optional<Entry>> entries;
  // Entries 0 through 8 form a chain, each referring to the next.
  for (std::uint32_t i = 0; i < 9; ++i) entries.push_back(Simple({kReference, String(i + 1)}));
  entries.push_back(Simple({kString, 0}));
  entries.push_back(Simple({kReference, String(11)}));
  entries.push_back(Simple({kReference, String(10)}));
  // Data 0 is the null reference.
  entries.push_back(Simple({kReference, 0}));
  // Refers to index 99, which this type does not hold.
  entries.push_back(Simple({kReference, String(99)}));
  // An integer value, type 0x10 with data 42.
  entries.push_back(Simple({0x10, 42}));
  Read({"End"}, {Chunk(1, {}, entries)});
  EXPECT_EQ(Text(String(9)), "End");
  // Chain from 1: 1→2→…→9 is eight references, which is still followed.
  EXPECT_EQ(Text(String(1)), "End");  // eight references
  // From 0 the chain needs nine references, one past the limit, so nothing resolves.
  EXPECT_EQ(Text(String(0)), std::nullopt);  // nine
  // Entries 10 and 11 refer to each other, and the lookup ends with nothing instead of looping.
  EXPECT_EQ(Text(String(10)), std::nullopt);
  EXPECT_EQ(Text(String(12)), std::nullopt);
  EXPECT_EQ(Text(String(13)), std::nullopt);
  // ValueText prints integers in decimal and hex, while VersionCodeText below keeps only the
  // decimal.
  EXPECT_EQ(Text(String(14)), "42 or 0x0000002a");
  const auto number = apkreader::ResolveValue(*parser_, String(14));
  ASSERT_TRUE(number);
  EXPECT_EQ(apkreader::VersionCodeText(*parser_, *number), "42");
}

TEST_F(ResourceChoiceTest, IconIsTheHighestDensityBitmap) {
  struct Case {
    const char* label;
    std::vector<TypeChunk> chunks;
    std::optional<std::string> icon;
  };
  // Pool indices 0 to 6, one path per density variant. Index 5, res/d/i.png, stands for an entry
  // with no density.
  const std::vector<std::string> files = {"res/m-mdpi/i.png",  "res/m-xxhdpi/i.webp", "res/m-anydpi-v26/i.xml",
                                          "res/m-hdpi/i.jpg",  "res/m-nodpi/i.png",   "res/d/i.png",
                                          "res/m-xxhdpi-v26/i.png"};
  // A mipmap type whose only entry, index 0, holds the given file path.
  const auto icon = [](std::uint32_t file) { return std::vector<std::optional<Entry>>{Simple({kString, file})}; };
  const Case cases[] = {
      {"densities in any order",
       {Chunk(2, Density(160), icon(0)), Chunk(2, Density(480), icon(1)), Chunk(2, Density(0xFFFE, 26), icon(2)),
        Chunk(2, Density(240), icon(3))},
       "res/m-xxhdpi/i.webp"},
      {"later of equal densities", {Chunk(2, Density(480), icon(1)), Chunk(2, Density(480, 26), icon(6))},
       "res/m-xxhdpi-v26/i.png"},
      {"unspecified counts as medium", {Chunk(2, Density(0, 0), icon(5)), Chunk(2, Density(120), icon(0))},
       "res/d/i.png"},
      {"no density ranks lowest", {Chunk(2, Density(0xFFFF), icon(4)), Chunk(2, Density(120), icon(0))},
       "res/m-mdpi/i.png"},
      {"only XML: the last", {Chunk(2, Density(0xFFFE, 26), icon(2))}, "res/m-anydpi-v26/i.xml"},
      {"last one through a reference",
       {Chunk(1, {}, {Simple({kString, 3})}), Chunk(2, Density(0xFFFE, 26), icon(2)),
        Chunk(2, Density(640), {Simple({kReference, String(0)})})},
       "res/m-hdpi/i.jpg"},
      {"not held", {Chunk(2, Density(160), {std::nullopt, Simple({kString, 0})})}, std::nullopt},
  };
  // Each case builds and reads its own table, replacing the fixture's parser.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Read(files, c.chunks);
    EXPECT_EQ(apkreader::ChooseIconPath(*parser_, Mipmap(0)), c.icon);
  }
}

// Only a 0x prefix followed solely by hex digits is converted. "0x", "0x1g" and the empty string
// come back unchanged, as does decimal text.
TEST(DecimalVersionCode, HexadecimalBecomesDecimal) {
  const std::pair<const char*, const char*> cases[] = {
      {"0x10", "16"}, {"0xffffffff", "4294967295"}, {"42", "42"}, {"0x", "0x"}, {"0x1g", "0x1g"}, {"", ""}};
  for (const auto& [text, decimal] : cases) EXPECT_EQ(apkreader::DecimalVersionCode(text), decimal) << text;
}

// Pool bytes may encode each UTF-16 surrogate as its own three-byte sequence. PoolUtf8ToUtf8 joins
// a high surrogate followed by a low one into one four-byte character, and replaces every unpaired
// or misordered surrogate with the three-byte replacement character. Other bytes pass through.
TEST(PoolUtf8ToUtf8, JoinsSurrogatePairsAndReplacesLoneSurrogates) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},        // U+1F600 as aapt2 writes it
      {"a\xed\xa0\xbd\xed\xb8\x80z", "a\xf0\x9f\x98\x80z"},
      {"\xed\xa0\xbd", "\xef\xbf\xbd"},                         // high surrogate at the end
      {"\xed\xa0\xbd" "b", "\xef\xbf\xbd" "b"},                 // high surrogate, then no low one
      {"\xed\xb8\x80", "\xef\xbf\xbd"},                         // low surrogate alone
      {"\xed\xb8\x80\xed\xa0\xbd", "\xef\xbf\xbd\xef\xbf\xbd"}, // in the wrong order
      {"\xf0\x9f\x98\x80 \xe4\xb8\xad", "\xf0\x9f\x98\x80 \xe4\xb8\xad"},  // real UTF-8 stays
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                         // U+D7FF is no surrogate
  };
  for (const auto& [pool, utf8] : cases) {
    // The pool bytes are passed as a pointer and length, so a string holding NUL bytes would still
    // be handled whole.
    EXPECT_EQ(apkreader::PoolUtf8ToUtf8(reinterpret_cast<const std::uint8_t*>(pool.data()), pool.size()), utf8);
  }
}

}  // namespace

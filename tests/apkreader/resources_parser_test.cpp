/*
 * Tests ResourcesParser on resource tables written by the testarsc builder. The tests cover
 * lookups by decimal or hex id and the lines they print, the string dump, and value, name and
 * configuration texts. They also cover 16-bit, sparse and compact entry layouts, an older package
 * header, and error messages. Most tests build a table, construct a parser on its bytes with an
 * output stream, and compare what it prints. The last tests check that truncated or damaged tables
 * and very large dumps still end, with output capped by kPrintBudget.
 */
#include "apkreader/ResourcesParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tests/apkreader/arsc_writer.h"
#include "tests/apkreader/axml_writer.h"
#include "tests/support/test_env.h"

namespace {

using testarsc::Config;
using testarsc::Entry;
using testarsc::Offsets;
using testarsc::Package;
using testarsc::Table;
using testarsc::TypeChunk;
using testarsc::Value;
using Value_ = ResourcesParser::ResValue;

// The unit sits in the low 4 bits of a complex value, and 1 prints as "dp".
constexpr std::uint32_t kDp = 1;  // complex unit

// The radix bits are left zero, so the whole part is an integer mantissa. Complex(16, kDp) is
// 0x1001 and prints "16dp". Complex(-8, kDp) is 0xFFFFF801 and prints "-8dp".
std::uint32_t Complex(std::int32_t whole, std::uint32_t unit) {
  return (static_cast<std::uint32_t>(whole) << 8) | unit;
}

Entry Simple(const std::string& key, Value value) {
  Entry entry;
  entry.key = key;
  entry.value = value;
  return entry;
}

// Offsets selects how the builder writes the entry offsets: 32-bit by default, 16-bit, or sparse.
TypeChunk Chunk(std::uint8_t type_id, Config config, std::vector<std::optional<Entry>> entries,
                Offsets offsets = Offsets::k32) {
  TypeChunk chunk;
  chunk.type_id = type_id;
  chunk.config = std::move(config);
  chunk.entries = std::move(entries);
  chunk.offsets = offsets;
  return chunk;
}

Config Language(const std::string& language) {
  Config config;
  config.language = language;
  return config;
}

// Types: 1 attr, 2 mipmap, 3 string, 4 id, 5 dimen, 6 style.
Table SampleTable() {
  Table table;
  table.strings = {"Default App", "中文应用", "res/mipmap-hdpi-v4/ic_launcher.png", "Hello"};
  Package package;
  package.type_names = {"attr", "mipmap", "string", "id", "dimen", "style"};
  Config hdpi;
  hdpi.density = 240;
  hdpi.sdk = 4;
  Entry theme;
  theme.key = "AppTheme";
  theme.complex = true;
  theme.parent = 0x01030005;
  // The map keys are attribute ids: 0x1000000 prints as ATTR_TYPE, and 0x7f050000 is the dimen
  // entry margin.
  theme.maps = {{0x1000000, {0x10, 16}}, {0x7f050000, {0x05, Complex(16, kDp)}}};
  package.chunks = {
      Chunk(2, hdpi, {Simple("ic_launcher", {0x03, 2})}),
      Chunk(3, {}, {Simple("app_name", {0x03, 0}), Simple("greeting", {0x03, 3})}),
      Chunk(3, Language("zh"), {Simple("app_name", {0x03, 1}), std::nullopt}),
      Chunk(4, {}, {Simple("button", {0x12, 0})}),
      Chunk(5, {}, {Simple("margin", {0x05, Complex(16, kDp)})}),
      Chunk(6, {}, {theme}),
  };
  table.packages = {package};
  return table;
}

// The parser takes the table as a byte vector.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Lookup {
  std::string printed;
  std::string value;
};

// Uses a fresh parser for each lookup. printed collects everything written both while reading the
// table and during the lookup. value starts as initial, so a test can tell whether
// getResourceForId assigned it.
Lookup LookUp(const std::string& table, const std::string& id, const std::string& initial = "unchanged") {
  std::ostringstream out;
  ResourcesParser parser(Bytes(table), out);
  Lookup result{"", initial};
  parser.getResourceForId(id, result.value);
  result.printed = out.str();
  return result;
}

// 2130903040 is 0x7f030000, so both spellings must print and return the same.
TEST(ResourcesParser, DecimalAndHexadecimalIdsFindTheLastConfiguration) {
  const std::string table = testarsc::Build(SampleTable());
  const Lookup decimal = LookUp(table, "2130903040");
  const Lookup hex = LookUp(table, "0x7f030000");
  EXPECT_EQ(decimal.printed,
            "string : \tapp_name (2130903040 or 0x7f030000) = (string) Default App\n"
            "string-zh : \tapp_name (2130903040 or 0x7f030000) = (string) 中文应用\n");
  // Every configuration holding the entry is printed, and the returned value is that of the last
  // one, zh.
  EXPECT_EQ(decimal.value, "(string) 中文应用");
  EXPECT_EQ(hex.printed, decimal.printed);
  EXPECT_EQ(hex.value, decimal.value);
  // An entry the later configuration lacks comes from the default one.
  EXPECT_EQ(LookUp(table, "0x7f030001").value, "(string) Hello");
}

// Covers non-string values and each way a lookup can fail.
TEST(ResourcesParser, LookupsOfOtherKinds) {
  const std::string table = testarsc::Build(SampleTable());
  struct Case {
    const char* id;
    std::string printed;
    std::string value;
  };
  const Case cases[] = {
      {"0x7f020000", "mipmap-hdpi-v4 : \tic_launcher (2130837504 or 0x7f020000) = (string) res/mipmap-hdpi-v4/ic_launcher.png\n",
       "(string) res/mipmap-hdpi-v4/ic_launcher.png"},
      {"0x7f040000", "id : \tbutton (2130968576 or 0x7f040000)\n\n", "unchanged"},
      {"0x7f060000",
       "style : AppTheme\tparent: ?\?\?(0x01030005)\tATTR_TYPE(16777216 or 0x1000000) color"
       "\t\tmargin(2131034112 or 0x7f050000) = (dimension) 16dp\n",
       "unchanged"},
      {"0x7e030000", "can't find resource for 0x7e030000\n", "unchanged"},
      {"0x7f090000", "can't find resource for 0x7f090000\n", "unchanged"},
      {"0x7f030005", "", "unchanged"},
      {"app_name", "can't find resource for app_name\n", "unchanged"},
      {"0x", "can't find resource for 0x\n", "unchanged"},
      {"99999999999", "can't find resource for 99999999999\n", "unchanged"},
  };
  for (const Case& c : cases) {
    const Lookup lookup = LookUp(table, c.id);
    EXPECT_EQ(lookup.printed, c.printed) << c.id;
    EXPECT_EQ(lookup.value, c.value) << c.id;
  }
}

TEST(ResourcesParser, StringDumpListsEveryStringConfiguration) {
  Table table = SampleTable();
  Package other;
  other.id = 0x7e;
  other.name = "a.first.by.name";
  other.type_names = {"string"};
  // Index 0 is absent, so only index 1 (0x7e010001, decimal 2113994753) appears.
  other.chunks = {Chunk(1, {}, {std::nullopt, Simple("only", {0x03, 3})})};
  table.packages.push_back(other);
  std::ostringstream out;
  ResourcesParser parser(Bytes(testarsc::Build(table)), out);
  parser.printStringResources();
  // Entry lines carry no trailing newline. Only the package name and the configuration headers end
  // with one.
  EXPECT_EQ(out.str(),
            "a.first.by.name\n"
            "\n\tstring\n"
            "\t\t\tonly (2113994753 or 0x7e010001) = (string) Hello"
            "com.example.app\n"
            "\n\tstring\n"
            "\t\t\tapp_name (2130903040 or 0x7f030000) = (string) Default App"
            "\t\t\tgreeting (2130903041 or 0x7f030001) = (string) Hello"
            "\n\tstring-zh\n"
            "\t\t\tapp_name (2130903040 or 0x7f030000) = (string) 中文应用");
}

// Value_ fields are {size, res0, type, data}, as the last case's "s=0x0010 r=0xab" shows.
TEST(ResourcesParser, ValueTexts) {
  const std::string table = testarsc::Build(SampleTable());
  std::ostringstream out;
  const ResourcesParser parser(Bytes(table), out);
  float one_and_half = 1.5f;
  std::uint32_t float_bits;
  // memcpy copies the float's bits into the data word without changing them.
  std::memcpy(&float_bits, &one_and_half, sizeof float_bits);
  // The mantissa is 64 with radix 1 (bits 4 and 5), and 64 / 128 gives 0.5.
  const std::uint32_t half = (64u << 8) | (1u << 4);  // 0.5 with the 16p7 radix
  const std::pair<Value_, std::string> cases[] = {
      {{8, 0, 0x00, 0}, "(null)"},
      {{8, 0, 0x01, 0x7f030000}, "(reference) app_name"},
      {{8, 0, 0x01, 0x7f990000}, "(reference) ?\?\?(0x7f990000)"},
      {{8, 0, 0x02, 0x7f050000}, "(attribute) margin"},
      {{8, 0, 0x03, 1}, "(string) 中文应用"},
      {{8, 0, 0x03, 4}, "(string) ???"},
      {{8, 0, 0x04, float_bits}, "(float) 1.5"},
      {{8, 0, 0x05, Complex(16, kDp)}, "(dimension) 16dp"},
      {{8, 0, 0x05, Complex(-8, kDp)}, "(dimension) -8dp"},
      {{8, 0, 0x05, Complex(3, 9)}, "(dimension) 3 (unknown unit)"},
      {{8, 0, 0x06, half}, "(fraction) 0.5%"},
      {{8, 0, 0x06, half | 1}, "(fraction) 0.5%p"},
      {{8, 0, 0x06, half | 2}, "(fraction) 0.5 (unknown unit)"},
      {{8, 0, 0x12, 1}, "(boolean) true"},
      {{8, 0, 0x12, 0}, "(boolean) false"},
      {{8, 0, 0x1c, 0xff00ff00}, "(color) #ff00ff00"},
      {{8, 0, 0x1f, 0x123}, "(color) #00000123"},
      {{8, 0, 0x10, 5}, "(int) 5 or 0x00000005"},
      {{8, 0, 0x11, 0xFFFFFFFF}, "(int) -1 or 0xffffffff"},
      {{8, 0, 0x1b, 7}, "(int) 7 or 0x00000007"},
      {{8, 0, 0x07, 0x12}, "(unknown type) t=0x07 d=0x00000012 (s=0x0008 r=0x00)"},
      {{0x10, 0xab, 0x20, 1}, "(unknown type) t=0x20 d=0x00000001 (s=0x0010 r=0xab)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(parser.stringOfValue(value), text);

  // stringOfComplex takes the raw word, and its second argument chooses fraction rather than
  // dimension.
  EXPECT_EQ(ResourcesParser::stringOfComplex(Complex(16, kDp), false), "16dp");
  EXPECT_EQ(ResourcesParser::stringOfComplex(Complex(2, 5), false), "2mm");
  EXPECT_EQ(ResourcesParser::stringOfComplex(half, true), "0.5%");
  // Framework ids such as 0x1000009 get fixed names, and package ids get their entry's key.
  EXPECT_EQ(parser.attributeName(0x1000009), "ATTR_MANY");
  EXPECT_EQ(parser.attributeName(0x7f050000), "margin");
  EXPECT_EQ(ResourcesParser::attributeFormatName(0x20000), "flags");
  EXPECT_EQ(ResourcesParser::attributeFormatName(3), "unknown");
  EXPECT_EQ(parser.getNameForId(0x7f060000), "AppTheme");
  // The style type has only entry 0, so entry 1 has no name.
  EXPECT_EQ(parser.getNameForId(0x7f060001), "?\?\?(0x7f060001)");
  const ResourcesParser::ResStringPool& pool = parser.globalStringPool();
  EXPECT_EQ(ResourcesParser::getStringFromPool(pool, pool.stringCount - 1), "Hello");
  EXPECT_EQ(ResourcesParser::getStringFromPool(pool, pool.stringCount), "???");
}

// The default chunk has two entries, and de has three, with index 1 absent.
TEST(ResourcesParser, NamesAreLookedUpOnlyWithinTheFirstConfigurationsEntries) {
  Table table;
  table.strings = {"x"};
  Package package;
  package.type_names = {"string"};
  package.chunks = {Chunk(1, {}, {std::nullopt, Simple("first", {0x03, 0})}),
                    Chunk(1, Language("de"), {Simple("zero", {0x03, 0}), std::nullopt, Simple("two", {0x03, 0})})};
  table.packages = {package};
  std::ostringstream out;
  const ResourcesParser parser(Bytes(testarsc::Build(table)), out);
  // Index 0 is absent in the first chunk, and the name comes from de.
  EXPECT_EQ(parser.getNameForId(0x7f010000), "zero");  // within the first's count, held by a later one
  EXPECT_EQ(parser.getNameForId(0x7f010001), "first");
  // Index 2 exists only in de, beyond the first chunk's count of two. So getNameForId finds no
  // name, yet the value lookup below still finds it.
  EXPECT_EQ(parser.getNameForId(0x7f010002), "?\?\?(0x7f010002)");  // beyond the first's count
  EXPECT_EQ(LookUp(testarsc::Build(table), "0x7f010002").value, "(string) x");
}

TEST(ResourcesParser, ConfigurationTexts) {
  Config common;
  common.mcc = 310;
  common.language = "zh";
  common.density = 240;
  common.sdk = 21;
  Config full;
  full.mcc = 460, full.mnc = 1, full.language = "en", full.country = "US";
  full.screen_layout = 0x40 | 0x02 | 0x20;
  full.smallest_width_dp = 360, full.width_dp = 400, full.height_dp = 700;
  full.orientation = 2, full.ui_mode = 0x03 | 0x20, full.density = 480, full.touchscreen = 3;
  full.keyboard = 2, full.input_flags = 0x02 | 0x08, full.navigation = 2;
  full.screen_width = 1920, full.screen_height = 1080, full.sdk = 26, full.minor = 1;
  Config odd;
  odd.screen_layout = 0xC0 | 0x05 | 0x30, odd.orientation = 4, odd.ui_mode = 0x01 | 0x30, odd.density = 100;
  odd.touchscreen = 4, odd.keyboard = 4, odd.input_flags = 0x03 | 0x0C, odd.navigation = 5;
  odd.screen_width = 800, odd.minor = 3;
  Config named;
  named.density = 0xFFFF, named.ui_mode = 0x04 | 0x10, named.screen_layout = 0x80 | 0x01 | 0x10;
  named.orientation = 1, named.touchscreen = 1, named.keyboard = 3, named.navigation = 4;
  named.input_flags = 0x01 | 0x04, named.language = "d";
  // The builder writes this configuration with 28 bytes instead of the full size, so later fields
  // are absent.
  Config short_form = Language("fr");  // an older, 28-byte configuration
  short_form.sdk = 11;
  short_form.size = 28;
  // The expected texts are listed in the same order as the chunks built below.
  const std::pair<Config, std::string> cases[] = {
      {Config{}, ""},
      {common, "310mcc-zh-hdpi-v21"},
      {full, "460mcc-1mnc-en-US-ldltr-sw360dp-w400dp-h700dp-normal-long-land-car-night-xxhdpi-finger-qwerty-"
             "keyshidden-dpad-navhidden-1920x1080-v26.1"},
      {odd, "layoutDir=192-screenLayoutSize=5-screenLayoutLong=48-orientation=4-uiModeType=1-uiModeNight=48-"
            "100dpi-touchscreen=4-keyboard=4-keyssoft-navigation=5-inputFlagsNavHidden=12-800x0-v0.3"},
      {named, "d-ldrtl-small-notlong-port-television-notnight-nodpi-notouch-12key-keysexposed-wheel-navsexposed"},
      {short_form, "fr-v11"},
  };
  // Each configuration goes through a table, so the field layout is read back too.
  Table table;
  Package package;
  package.type_names = {"string"};
  // Each configuration gets its own chunk of the single string type, with one entry at index 0.
  for (const auto& [config, text] : cases) package.chunks.push_back(Chunk(1, config, {Simple("s", {0x03, 0})}));
  table.strings = {"x"};
  table.packages = {package};
  std::ostringstream out;
  const ResourcesParser parser(Bytes(testarsc::Build(table)), out);
  // getTypesForId returns one element per chunk holding the id, in table order, which is what lets
  // them pair up with cases by index.
  const auto types = parser.getTypesForId(0x7f010000);
  ASSERT_EQ(types.size(), std::size(cases));
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(ResourcesParser::configToString(types[i].config), cases[i].second);
  }
  // A default-constructed config also prints as empty, without going through a table.
  EXPECT_EQ(ResourcesParser::configToString(ResourcesParser::ResTableConfig{}), "");
}

// The default chunk uses 16-bit offsets and holds entries 2 and 3, the latter compact. The de
// chunk is sparse, holding only entries 0 and 5 of six.
TEST(ResourcesParser, SparseSixteenBitAndCompactEntries) {
  Table table;
  table.strings = {"zero", "five", "two", "compact"};
  Package package;
  package.type_names = {"string"};
  Entry compact = Simple("c", {0x03, 3});
  compact.compact = true;
  std::vector<std::optional<Entry>> sparse(6);
  sparse[0] = Simple("s0", {0x03, 0});
  sparse[5] = Simple("s5", {0x03, 1});
  package.chunks = {
      Chunk(1, {}, {std::nullopt, std::nullopt, Simple("two", {0x03, 2}), compact}, Offsets::k16),
      Chunk(1, Language("de"), sparse, Offsets::kSparse),
  };
  table.packages = {package};
  const std::string bytes = testarsc::Build(table);
  // 2130771970 is 0x7f010002.
  EXPECT_EQ(LookUp(bytes, "0x7f010002").printed, "string : \ttwo (2130771970 or 0x7f010002) = (string) two\n");
  EXPECT_EQ(LookUp(bytes, "0x7f010003").value, "(string) compact");
  EXPECT_EQ(LookUp(bytes, "0x7f010005").printed, "string-de : \ts5 (2130771973 or 0x7f010005) = (string) five\n");
  // Index 0 exists only in the sparse de chunk.
  EXPECT_EQ(LookUp(bytes, "0x7f010000").value, "(string) zero");
  // Indices 1 and 4 are held by neither chunk, so nothing is printed.
  EXPECT_EQ(LookUp(bytes, "0x7f010001").printed, "");
  EXPECT_EQ(LookUp(bytes, "0x7f010004").printed, "");

  std::ostringstream out;
  ResourcesParser parser(Bytes(bytes), out);
  parser.printStringResources();
  // The dump reads the same three layouts, skipping absent indices.
  EXPECT_EQ(out.str(),
            "com.example.app\n\n\tstring\n"
            "\t\t\ttwo (2130771970 or 0x7f010002) = (string) two"
            "\t\t\tc (2130771971 or 0x7f010003) = (string) compact"
            "\n\tstring-de\n"
            "\t\t\ts0 (2130771968 or 0x7f010000) = (string) zero"
            "\t\t\ts5 (2130771973 or 0x7f010005) = (string) five");
}

// A 284-byte package header is shorter than the builder's default. The lookup still finds the zh
// value, so the reader locates the pools from the header size it reads.
TEST(ResourcesParser, OlderPackageHeaderIsFollowedByItsPools) {
  Table table = SampleTable();
  table.packages[0].header_size = 284;
  EXPECT_EQ(LookUp(testarsc::Build(table), "2130903040").value, "(string) 中文应用");
}

TEST(ResourcesParser, MissingOrWrongTablesPrintTheirMessages) {
  std::ostringstream missing_out;
  // The path constructor on a missing file prints the string-pool message, and a later lookup
  // finds nothing.
  ResourcesParser missing(testsupport::TestDir() + "no-such.arsc", missing_out);
  std::string value = "unchanged";
  missing.getResourceForId("0x7f030000", value);
  EXPECT_EQ(missing_out.str(),
            "parserResStringPool 需要定位到 RES_STRING_POOL_TYPE !\ncan't find resource for 0x7f030000\n");
  EXPECT_EQ(value, "unchanged");

  std::string bytes = testarsc::Build(SampleTable());
  // The package header follows the global pool, whose size is at offset 16.
  const std::size_t package_at = 12 + (static_cast<std::size_t>(static_cast<unsigned char>(bytes[16])) |
                                       (static_cast<std::size_t>(static_cast<unsigned char>(bytes[17])) << 8));
  // Changes the low byte of the package chunk's type, so it is no longer a package chunk.
  bytes[package_at] = 0x07;
  std::ostringstream out;
  ResourcesParser wrong(Bytes(bytes), out);
  EXPECT_EQ(out.str(), "parserPackageResource 需要定位到 RES_TABLE_PACKAGE_TYPE !\n");
  // Parsing stops at that chunk, so no package is recorded.
  EXPECT_TRUE(wrong.packagesByName().empty());
}

// Reading and printing any damaged copy of a table ends, and stays inside its data
// (the AddressSanitizer run checks the latter).
TEST(ResourcesParser, DamagedTablesEndCleanly) {
  const std::string table = testarsc::Build(SampleTable());
  const auto exercise = [](const std::string& bytes) {
    std::ostringstream out;
    ResourcesParser parser(Bytes(bytes), out);
    parser.printStringResources();
    std::string value;
    for (const char* id : {"0x7f020000", "0x7f030000", "0x7f040000", "0x7f060000"}) parser.getResourceForId(id, value);
  };
  // Starts at length 0, so an empty input is included.
  for (std::size_t length = 0; length < table.size(); ++length) exercise(table.substr(0, length));
  std::string damaged = table;
  for (std::size_t at = 0; at < table.size(); ++at) {
    // The last two values flip one bit of the original byte, giving values near the real one.
    for (const int value : {0x00, 0x01, 0x7F, 0x80, 0xFF, table[at] ^ 0x01, table[at] ^ 0x10}) {
      damaged[at] = static_cast<char>(value);
      exercise(damaged);
    }
    // Restores the byte, so each run has exactly one changed byte.
    damaged[at] = table[at];
  }
}

// The string dump of the table, which may not grow far beyond the table's size.
std::string DumpOf(const Table& table) {
  const std::string bytes = testarsc::Build(table);
  std::ostringstream out;
  ResourcesParser parser(Bytes(bytes), out);
  parser.printStringResources();
  EXPECT_LT(out.str().size(), ResourcesParser::kPrintBudget + 4096);
  return out.str();
}

// Checks that dumps which would grow far beyond the table are cut with a final marker.
TEST(ResourcesParser, OutputOfHostileTablesIsCut) {
  // One long string referenced by many entries.
  Table long_string;
  // 3000 entries each print a 200000-character string, about 600 million characters uncut.
  long_string.strings = {std::string(200000, 's')};
  Package package;
  package.type_names = {"string", "attr"};
  package.chunks = {Chunk(1, {}, std::vector<std::optional<Entry>>(3000, Simple("k", {0x03, 0})))};
  long_string.packages = {package};
  const std::string first = DumpOf(long_string);
  // The marker "(output cut)\n" is the last 13 characters.
  EXPECT_EQ(first.substr(first.size() - 13), "(output cut)\n");

  // References into a type spread over many configurations that all lack the entry.
  Table spread;
  spread.strings = {"x"};
  package.chunks = {Chunk(1, {}, std::vector<std::optional<Entry>>(3000, Simple("r", {0x01, 0x7f020005})))};
  std::vector<std::optional<Entry>> without_the_entry(6);
  without_the_entry[0] = Simple("a", {0x10, 1});
  // Attr is spread over 3000 configurations, each holding only index 0, so every reference
  // searches all 3000 in vain.
  for (int i = 0; i < 3000; ++i) package.chunks.push_back(Chunk(2, {}, without_the_entry));
  spread.packages = {package};
  const std::string second = DumpOf(spread);
  EXPECT_EQ(second.substr(second.size() - 13), "(output cut)\n");

  // A plain lookup in such a table still works.
  EXPECT_EQ(LookUp(testarsc::Build(spread), "0x7f020000").value, "(int) 1 or 0x00000001");
}

}  // namespace

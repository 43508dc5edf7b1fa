/*
 * Tests jitana::parse_binary_xml on documents built with testaxml::Writer, on byte strings patched
 * by hand, and on the manifest unzipped from a fixture APK. The checks run against the resulting
 * property tree: children are keyed by element name, attributes sit in order under <xmlattr>, and
 * text under <xmltext>. Malformed inputs are each paired with the exception class (via Kind) and
 * the message they must raise. DamagedManifest truncates the real manifest and overwrites each of
 * its bytes, split into 16 slices. It only requires that every attempt ends in a tree or an
 * exception.
 */
#include "apkreader/axml_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "common/xUnzip/xUnzip.h"
#include "tests/apkreader/axml_writer.h"
#include "tests/support/test_env.h"

namespace {

using boost::property_tree::ptree;
using testaxml::Attribute;
using testaxml::MappedAttr;
using testaxml::RawAttr;
using testaxml::TypedAttr;
using testaxml::kAndroidUri;
using testaxml::U16;
using testaxml::U32;
using testaxml::Writer;

ptree Parse(const std::string& bytes) {
  std::istringstream input(bytes);
  ptree tree;
  jitana::parse_binary_xml(input, tree);
  return tree;
}

// Child keys in document order, duplicates kept, so repeated elements and attribute order can both
// be compared.
std::vector<std::string> Keys(const ptree& node) {
  std::vector<std::string> keys;
  for (const auto& child : node) keys.push_back(child.first);
  return keys;
}

// A failed unzip only records a failure, and the read still runs. The path concatenation relies on
// TestDir ending in a separator.
std::string RealManifest() {
  const std::string folder = testsupport::TestDir();
  EXPECT_EQ(xUnzip::UnzipFile(APKREADER_FIXTURES "/fixture.apk", "AndroidManifest.xml", folder), 1);
  return testsupport::ReadFile(folder + "AndroidManifest.xml");
}

// A manifest with a namespace, typed and raw attributes, repeated elements and text.
std::string SampleDocument(bool utf8) {
  Writer w(utf8);
  // The namespace is started before manifest, so xmlns:android comes first among manifest's
  // attributes.
  w.StartNamespace("android", kAndroidUri);
  w.StartElement("manifest", {RawAttr("", "package", "com.example.app"),
                              TypedAttr(kAndroidUri, "versionCode", 0x10, 42),
                              RawAttr(kAndroidUri, "versionName", "1.0 β")});
  // A typed reference (type 0x01) is rendered as "type1/" plus the decimal data, here 2130903040.
  w.StartElement("application", {TypedAttr(kAndroidUri, "label", 0x01, 0x7f030000)});
  w.StartElement("activity", {RawAttr(kAndroidUri, "name", ".First")});
  w.EndElement("activity");
  w.StartElement("activity", {RawAttr(kAndroidUri, "name", ".Second")});
  w.Text("inner text");
  w.EndElement("activity");
  // The dot becomes part of the element's key. That is why it is checked through Keys: a ptree
  // path would split on it.
  w.StartElement("meta.data");
  w.EndElement("meta.data");
  w.EndElement("application");
  w.EndElement("manifest");
  w.EndNamespace("android", kAndroidUri);
  return w.Build();
}

TEST(ParseBinaryXml, BuildsTheTreeFromUtf8AndUtf16Pools) {
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "UTF-16");
    const ptree tree = Parse(SampleDocument(utf8));
    const ptree& manifest = tree.get_child("manifest");
    EXPECT_EQ(Keys(manifest.get_child("<xmlattr>")),
              (std::vector<std::string>{"xmlns:android", "package", "android:versionCode", "android:versionName"}));
    EXPECT_EQ(manifest.get<std::string>("<xmlattr>.xmlns:android"), kAndroidUri);
    EXPECT_EQ(manifest.get<std::string>("<xmlattr>.package"), "com.example.app");
    EXPECT_EQ(manifest.get<std::string>("<xmlattr>.android:versionCode"), "42");
    EXPECT_EQ(manifest.get<std::string>("<xmlattr>.android:versionName"), "1.0 β");
    const ptree& application = manifest.get_child("application");
    EXPECT_EQ(application.get<std::string>("<xmlattr>.android:label"), "type1/2130903040");
    EXPECT_EQ(Keys(application), (std::vector<std::string>{"<xmlattr>", "activity", "activity", "meta.data"}));
    // begin() is the <xmlattr> child, so the first increment reaches the first activity.
    auto activity = application.begin();
    EXPECT_EQ((++activity)->second.get<std::string>("<xmlattr>.android:name"), ".First");
    EXPECT_EQ((++activity)->second.get<std::string>("<xmlattr>.android:name"), ".Second");
    EXPECT_EQ(activity->second.get<std::string>("<xmltext>"), "inner text");
  }
}

// The namespace opens inside root, so root itself gets no declaration. Both first and second carry
// xmlns:a while it is in scope, and third, after EndNamespace, has no <xmlattr> at all.
TEST(ParseBinaryXml, DeclarationsGoOnEveryElementWhileInScope) {
  Writer w;
  w.StartElement("root");
  w.StartNamespace("a", "urn:a");
  // An attribute in a URI with no declaration keeps its bare name, "y".
  w.StartElement("first", {RawAttr("urn:a", "x", "1"), RawAttr("urn:undeclared", "y", "2")});
  w.EndElement("first");
  w.StartElement("second");
  w.EndElement("second");
  w.EndNamespace("a", "urn:a");
  w.StartElement("third");
  w.EndElement("third");
  w.EndElement("root");
  const ptree tree = Parse(w.Build());
  EXPECT_EQ(Keys(tree.get_child("root.first.<xmlattr>")), (std::vector<std::string>{"xmlns:a", "a:x", "y"}));
  EXPECT_EQ(tree.get<std::string>("root.second.<xmlattr>.xmlns:a"), "urn:a");
  EXPECT_FALSE(tree.get_child_optional("root.third.<xmlattr>"));
}

// Every attribute has an empty name, so the parser must take its name from the resource map id. An
// id without a known name is expected to render as its hex value after the prefix.
TEST(ParseBinaryXml, EmptyNamesComeFromTheResourceMap) {
  Writer w;
  struct Mapped {
    std::uint32_t id;
    const char* key;
  };
  const Mapped mapped[] = {{0x01010000, "android:theme"},
                           {0x0101021b, "android:versionCode"},
                           {0x0101021c, "android:versionName"},
                           {0x01010270, "android:targetSdkVersion"},
                           {0x01010530, "android:colorSecondary"},
                           {0x01010267, "android:0x01010267"}};
  std::vector<std::uint32_t> ids;
  std::vector<Attribute> attributes;
  for (const Mapped& m : mapped) {
    // Each attribute is given the index returned by AddString, and the resource map built from ids
    // is positional, in the same order.
    attributes.push_back(MappedAttr(kAndroidUri, w.AddString(""), 0x10, 7));
    ids.push_back(m.id);
  }
  w.SetResourceMap(ids);
  w.StartNamespace("android", kAndroidUri);
  w.StartElement("manifest", attributes);
  w.EndElement("manifest");
  const ptree tree = Parse(w.Build());
  std::vector<std::string> expected = {"xmlns:android"};
  for (const Mapped& m : mapped) expected.push_back(m.key);
  EXPECT_EQ(Keys(tree.get_child("manifest.<xmlattr>")), expected);
}

TEST(ParseBinaryXml, TypedValuesAreRendered) {
  float one_and_half = 1.5f;
  std::uint32_t float_bits;
  // memcpy copies the float's bits without breaking aliasing rules.
  std::memcpy(&float_bits, &one_and_half, sizeof float_bits);
  struct Case {
    std::uint8_t type;
    std::uint32_t data;
    const char* text;
  };
  // Dimension and fraction data keep the number above the low byte and a unit code in the low 4
  // bits. For example, (16<<8)|1 renders "16dip" and unit 9 renders a bare "5". The -8*256 case
  // shows negative values are expected to be sign-extended. Booleans are true for any nonzero
  // data. Reference-like and unknown types render as "typeN/" with decimal data.
  const Case cases[] = {
      {0x05, (16u << 8) | 0x1, "16dip"},
      {0x05, (16u << 8) | 0x0, "16px"},
      {0x05, (12u << 8) | 0x2, "12sp"},
      {0x05, (3u << 8) | 0x5, "3mm"},
      {0x05, (192u << 8) | (1u << 4) | 0x1, "1.5dip"},
      {0x05, static_cast<std::uint32_t>(-8 * 256) | 0x1, "-8dip"},
      {0x05, (5u << 8) | 0x9, "5"},
      {0x06, (64u << 8) | (1u << 4) | 0x0, "50%"},
      {0x06, (64u << 8) | (1u << 4) | 0x1, "50%p"},
      {0x06, (64u << 8) | (1u << 4) | 0x7, "50"},
      {0x11, 0x1f, "0x1f"},
      {0x11, 0, "0x0"},
      {0x12, 1, "true"},
      {0x12, 0xFFFFFFFF, "true"},
      {0x12, 0, "false"},
      {0x10, 42, "42"},
      {0x10, 0xFFFFFFFF, "4294967295"},
      {0x00, 0, "null"},
      {0x04, float_bits, "1.5"},
      {0x01, 0x7f030000, "type1/2130903040"},
      {0x02, 0x01010000, "type2/16842752"},
      {0x03, 5, "type3/5"},
      {0x1c, 0xff0000ff, "type28/4278190335"},
  };
  Writer w;
  std::vector<Attribute> attributes;
  for (const Case& c : cases)
    attributes.push_back(TypedAttr("", "v" + std::to_string(&c - cases), c.type, c.data));
  w.StartElement("values", attributes);
  w.EndElement("values");
  const ptree tree = Parse(w.Build());
  for (const Case& c : cases)
    EXPECT_EQ(tree.get<std::string>("values.<xmlattr>.v" + std::to_string(&c - cases)), c.text) << c.text;
}

TEST(ParseBinaryXml, PoolStringsDecode) {
  Writer utf8(true);
  const std::string long_text(200, 'L');
  // 200 bytes is past 0x7F, so the long string needs the two-byte UTF-8 length form.
  utf8.StartElement("e", {RawAttr("", "long", long_text), RawAttr("", "cjk", "中文🙂")});
  EXPECT_EQ(Parse(utf8.Build()).get<std::string>("e.<xmlattr>.long"), long_text);
  EXPECT_EQ(Parse(utf8.Build()).get<std::string>("e.<xmlattr>.cjk"), "中文🙂");

  Writer utf16;
  const std::string very_long(40000, 'W');  // a two-unit length field
  // A valid surrogate pair is expected to decode to a single four-byte UTF-8 character.
  const std::uint32_t pair = utf16.AddUtf16Units(u"a\xD83D\xDE42z");
  // The literal is split so that \xD800 and \xDC00 do not absorb the following letters as hex
  // digits. The expected "acd" drops both lone surrogates and the 'b' right after the high one.
  const std::uint32_t broken = utf16.AddUtf16Units(u"a\xD800" "bc\xDC00" "d");
  // A high surrogate at the end of the string is dropped.
  const std::uint32_t trailing = utf16.AddUtf16Units(u"ab\xD800");
  utf16.StartElement("e", {MappedAttr("", pair, 0x03, 0),
                           MappedAttr("", broken, 0x03, 0),
                           MappedAttr("", trailing, 0x03, 0),
                           RawAttr("", "long", very_long)});
  const ptree tree = Parse(utf16.Build());
  EXPECT_EQ(Keys(tree.get_child("e.<xmlattr>")), (std::vector<std::string>{"a🙂z", "acd", "ab", "long"}));
  EXPECT_EQ(tree.get<std::string>("e.<xmlattr>.long"), very_long);
}

// Replaces the first occurrence of `from` in `bytes`.
std::string Patch(std::string bytes, const std::string& from, const std::string& to) {
  // If from is missing, the EXPECT_NE only records the failure; replace then gets npos and throws
  // std::out_of_range.
  const std::size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  return bytes.replace(at, from.size(), to);
}

std::string Nested(int depth) {
  Writer w;
  for (int i = 0; i < depth; ++i) w.StartElement("n");
  for (int i = 0; i < depth; ++i) w.EndElement("n");
  return w.Build();
}

enum class Kind { kNotAxml, kParser, kRuntime };

TEST(ParseBinaryXml, MalformedInputsFailWithTheirTexts) {
  // Builds a document from a callback; the default writes UTF-16 pools.
  const auto simple = [](const std::function<void(Writer&)>& body, bool utf8 = false) {
    Writer w(utf8);
    body(w);
    return w.Build();
  };
  // A file header with only type 3 and header size 8, so the inputs built on it end before the
  // total size or give a bogus one.
  const std::string file_header = U16(3) + U16(8);
  struct Case {
    const char* label;
    std::string input;
    Kind kind;
    std::string text;
  };
  // 512 KiB per value; 300 attributes repeating it are meant to trip the size limit.
  const std::string long_value(1u << 19, 'v');
  const std::vector<Case> cases = {
      {"zip", "PK\x03\x04" + std::string(40, '\0'), Kind::kNotAxml, "not a binary XML file"},
      {"short", file_header + "\x10", Kind::kNotAxml, "not a binary XML file"},
      {"empty", "", Kind::kNotAxml, "not a binary XML file"},
      {"styles", simple([](Writer& w) { w.SetStyleCount(1); w.StartElement("e"); }), Kind::kParser,
       "styles are not supported"},
      {"unknown chunk", simple([](Writer& w) { w.RawChunk(0x0105, U32(0)); }), Kind::kParser, "unknown chunk type 0x105"},
      {"unknown chunk 0x2", simple([](Writer& w) { w.RawChunk(0x0002, ""); }), Kind::kParser, "unknown chunk type 0x2"},
      {"unnamed, no map",
       simple([](Writer& w) { w.StartElement("e", {TypedAttr("", "", 0x10, 0)}); }), Kind::kParser,
       "undefined attr name"},
      {"id beyond the table",
       simple([](Writer& w) {
         // A single map id, referenced through an empty name, that the parser is expected to
         // reject.
         w.SetResourceMap({0x01010531});
         w.StartElement("e", {MappedAttr("", w.AddString(""), 0x10, 0)});
       }),
       Kind::kParser, "invalid resource id"},
      {"chunk size 0", simple([](Writer& w) { w.RawChunk(0x0180, U32(1), 0); }), Kind::kRuntime,
       "invalid offset"},
      {"chunk size below 8", simple([](Writer& w) { w.RawChunk(0x0180, "", 4); }), Kind::kRuntime, "invalid offset"},
      {"chunk size negative", simple([](Writer& w) { w.RawChunk(0x0180, "", 0xFFFFFFF0); }), Kind::kRuntime,
       "invalid offset"},
      {"chunk past the end", simple([](Writer& w) { w.RawChunk(0x0180, U32(1), 4000); }), Kind::kRuntime, "invalid offset"},
      {"total past the data", file_header + U32(100), Kind::kRuntime, "invalid offset"},
      {"element cut short", simple([](Writer& w) { w.RawChunk(0x0102, U32(1) + U32(0)); }), Kind::kRuntime,
       "invalid offset"},
      {"attribute count beyond the chunk",
       Patch(simple([](Writer& w) { w.StartElement("e", {RawAttr("", "a", "b")}); }),
             U16(20) + U16(20) + U16(1), U16(20) + U16(20) + U16(2)),
       Kind::kRuntime, "invalid offset"},
      {"UTF-8 string without NUL",
       Patch(simple([](Writer& w) { w.StartElement("abc"); }, true), std::string("abc\0\0\0", 6), "abcdef"),
       Kind::kRuntime, "invalid string"},
      {"UTF-16 length past the pool",
       Patch(simple([](Writer& w) { w.StartElement("abc"); }), U16(3) + U16('a'), U16(300) + U16('a')),
       Kind::kRuntime, "invalid string"},
      {"string offset past the pool",
       Patch(simple([](Writer& w) { w.StartElement("abc"); }), U32(0) + U16(3), U32(5000) + U16(3)),
       Kind::kRuntime, "invalid offset"},
      {"name index past the table",
       simple([](Writer& w) { w.RawChunk(0x0102, U32(1) + U32(0) + U32(0xFFFFFFFF) + U32(9) + U16(20) + U16(20) +
                                                     U16(0) + U16(0) + U16(0) + U16(0)); }),
       Kind::kRuntime, "invalid string"},
      {"end element with nothing open", simple([](Writer& w) { w.EndElement("e"); }), Kind::kParser,
       "end of an element that was not started"},
      {"end namespace never started", simple([](Writer& w) { w.EndNamespace("a", "urn:a"); }), Kind::kParser,
       "end of a namespace that was not started"},
      {"nested too deeply", Nested(jitana::kMaxElementDepth + 1), Kind::kParser, "elements nested too deeply"},
      {"one long string many times",
       simple([&](Writer& w) {
         std::vector<Attribute> attributes(300, RawAttr("", "a", long_value));
         w.StartElement("e", attributes);
       }),
       Kind::kParser, "document too large"},
  };
  // The catch clauses are tried in order, so the two parser exception types come before
  // std::runtime_error in case they derive from it. Any other exception type escapes and fails the
  // test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::istringstream input(c.input);
    ptree tree;
    try {
      jitana::parse_binary_xml(input, tree);
      // Reached only when parsing returns normally, which every case here counts as a failure.
      ADD_FAILURE() << "no exception";
    } catch (const jitana::axml_parser_not_an_axml_file& e) {
      EXPECT_EQ(c.kind, Kind::kNotAxml);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const jitana::axml_parser_error& e) {
      EXPECT_EQ(c.kind, Kind::kParser);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.kind, Kind::kRuntime);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// The deepest accepted nesting must come back whole. The loop follows the first child until a
// leaf, counting one level per step.
TEST(ParseBinaryXml, NestingUpToTheCapIsRead) {
  const ptree tree = Parse(Nested(jitana::kMaxElementDepth));
  const ptree* node = &tree;
  int depth = 0;
  while (!node->empty()) node = &node->front().second, ++depth;
  EXPECT_EQ(depth, jitana::kMaxElementDepth);
}

TEST(ParseBinaryXml, ReadsTheManifestAaptBuilt) {
  const ptree tree = Parse(RealManifest());
  const ptree& manifest = tree.get_child("manifest");
  EXPECT_EQ(manifest.get<std::string>("<xmlattr>.xmlns:android"), kAndroidUri);
  EXPECT_EQ(manifest.get<std::string>("<xmlattr>.package"), "com.orvane.fixture");
  EXPECT_EQ(manifest.get<std::string>("<xmlattr>.android:versionCode"), "42");
  EXPECT_EQ(manifest.get<std::string>("<xmlattr>.android:versionName"), "4.2.0-fixture");
  EXPECT_EQ(manifest.get<std::string>("uses-sdk.<xmlattr>.android:targetSdkVersion"), "29");
  const ptree& application = manifest.get_child("application");
  // Resource ids from the real manifest render in the same "type1/" decimal form as the written
  // samples.
  EXPECT_EQ(application.get<std::string>("<xmlattr>.android:label"), "type1/" + std::to_string(0x7f040000));
  EXPECT_EQ(application.get<std::string>("<xmlattr>.android:icon"), "type1/" + std::to_string(0x7f020000));
  EXPECT_EQ(application.get<std::string>("<xmlattr>.android:allowBackup"), "true");
  EXPECT_EQ(application.get<std::string>("<xmlattr>.android:hardwareAccelerated"), "false");
  // Hex-typed integers are rendered in lowercase with a 0x prefix.
  EXPECT_EQ(application.get<std::string>("activity.<xmlattr>.android:configChanges"), "0xa0");
  EXPECT_EQ(application.get<std::string>("activity.<xmlattr>.android:screenOrientation"), "1");
  EXPECT_EQ(application.get<std::string>("activity.intent-filter.action.<xmlattr>.android:name"),
            "android.intent.action.MAIN");
  EXPECT_EQ(application.get<std::string>("meta-data.<xmlattr>.android:value"), "type1/2130903040");
}

// Every truncation and every single-byte change of a real manifest ends in a tree or an
// exception: never a crash, a hang or a read outside the data (run under ASan too). The
// work is split into slices so each runs as its own test.
constexpr int kDamageSlices = 16;

class DamagedManifest : public ::testing::TestWithParam<int> {};

TEST_P(DamagedManifest, EndsInATreeOrAnException) {
  const std::string manifest = RealManifest();
  ASSERT_GT(manifest.size(), 1000u);
  // Each slice covers positions [begin, end). For example, a 1600-byte manifest with parameter 3
  // covers 300 up to 400.
  const std::size_t begin = manifest.size() * GetParam() / kDamageSlices;
  const std::size_t end = manifest.size() * (GetParam() + 1) / kDamageSlices;
  std::size_t trees = 0, failures = 0;
  const auto attempt = [&](const std::string& bytes) {
    try {
      Parse(bytes);
      ++trees;
    } catch (const std::exception&) {
      ++failures;
    }
  };
  // One truncation per position in the slice: the prefix of exactly that length.
  for (std::size_t length = begin; length < end; ++length) attempt(manifest.substr(0, length));
  std::string damaged = manifest;
  for (std::size_t at = begin; at < end; ++at) {
    for (int value = 0; value < 256; ++value) {
      // All 256 values are tried, the original one included.
      damaged[at] = static_cast<char>(value);
      attempt(damaged);
    }
    // The byte is restored so that each attempt damages only one position.
    damaged[at] = manifest[at];
  }
  // Each position yields 1 truncation plus 256 rewrites, so 257 attempts, and every attempt must
  // end as either a tree or an exception.
  EXPECT_EQ(trees + failures, (end - begin) * 257);
  // Requires more failures than positions, so damage must be rejected more often than once per
  // byte.
  EXPECT_GT(failures, end - begin);
}

INSTANTIATE_TEST_SUITE_P(Slices, DamagedManifest, ::testing::Range(0, kDamageSlices));

}  // namespace

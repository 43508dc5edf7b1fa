/*
 * Table tests for ParseRequest, which fills a request record from JSON text and returns whether
 * every key it read had an accepted type. ParserOf wraps each record type into one Parser
 * signature. RecordToJson turns the record back into JSON by walking RequestKeys<Record>::fields,
 * so each row states both the flag and the whole record afterwards. The remaining tests pass a
 * null pointer and hostile input, and check only that nothing throws.
 */
#include <functional>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/router/request_records.h"

namespace {

// A record as JSON, key by key, so a table row can state the whole outcome.
template <RequestRecord Record>
nlohmann::json RecordToJson(const Record& record);

// Declared above because the two functions call each other. A field that is itself a request
// record, such as "to" or "sign", becomes a nested object, and any other value uses nlohmann's own
// conversion.
template <typename Value>
nlohmann::json FieldToJson(const Value& value) {
  if constexpr (RequestRecord<Value>) {
    return RecordToJson(value);
  } else {
    return value;
  }
}

template <RequestRecord Record>
nlohmann::json RecordToJson(const Record& record) {
  nlohmann::json object = nlohmann::json::object();
  // Each fields entry holds a key and a member pointer. The fold writes one key per entry, so the
  // expected JSON must list exactly those keys.
  std::apply([&](const auto&... field) { ((object[field.key] = FieldToJson(record.*field.member)), ...); },
             RequestKeys<Record>::fields);
  return object;
}

using Parser = std::function<std::pair<bool, nlohmann::json>(const std::string&)>;

template <RequestRecord Record>
Parser ParserOf() {
  return [](const std::string& text) {
    Record record;
    // The record starts default-constructed, so keys the parse skips show their defaults in the
    // expected JSON.
    const bool complete = ParseRequest(text.c_str(), record);
    return std::make_pair(complete, RecordToJson(record));
  };
}

struct Case {
  const char* name;
  Parser parse;
  std::string text;
  bool complete;
  std::string record;  // the whole record afterwards, as JSON
};

TEST(ParseRequest, Table) {
  // A JSON string holding an object is unwrapped once but not twice. Arrays, scalars, empty or
  // invalid text and trailing text fail. A null value keeps the default yet still counts as
  // complete.
  const Parser open_browser = ParserOf<_openBrowser>();
  const Parser verify = ParserOf<_verifyLocalData>();
  // version is an int: 2.9 and -2.9 truncate toward zero, true gives 1, and floats past the int
  // range clamp to its ends. The integer 4294967297 (2^32 + 1) wraps to 1. A "to" that is not an
  // object is skipped with the parse still complete, but a wrong type inside it fails.
  const Parser local_data = ParserOf<_LocalData>();
  // fileSize, unlike version, refuses true. It truncates 12.7 to 12, clamps -1.5 to 0 and keeps
  // 18446744073709551615.
  const Parser plugin = ParserOf<_pluginSelect>();
  // multiple defaults to true, and absence or null keeps that. Only a boolean replaces it, so 0
  // fails.
  const Parser resource = ParserOf<_resourceSelect>();
  // Ports keep their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535.
  const Parser connect = ParserOf<_connect_device_socket>();
  // A list with one wrong element stays empty rather than partly filled.
  const Parser build = ParserOf<_buildLocalData>();
  const Parser training = ParserOf<_buildTrainingData>();
  const Parser upgrade = ParserOf<_versionUpgrade>();
  const Parser release = ParserOf<_releaseDataToLocal>();

  // A _LocalData with its defaults but for the fields given.
  const auto local_data_with = [](const char* changed) {
    // These are the defaults of _LocalData as RecordToJson renders them. merge_patch overlays a
    // row's changes, recursing into "to", and the dump makes the result fit Case::record.
    nlohmann::json record = nlohmann::json::parse(
        R"({"appID":"","error":"","fileName":"","fileRow":"","to":{"appID":"","version":0},"type":"","version":0})");
    record.merge_patch(nlohmann::json::parse(changed));
    return record.dump();
  };
  // On a wrong type the parse stops. In the verify rows appID is read before version and
  // localPaths, so with version "3" the given appID "x" is kept while localPaths stays empty.
  const Case cases[] = {
      {"object", open_browser, R"({"url":"http://a/b"})", true, R"({"url":"http://a/b"})"},
      {"string holding the object", open_browser, R"("{\"url\":\"http://a/b\"}")", true, R"({"url":"http://a/b"})"},
      {"two levels of quoting", open_browser, R"("\"{\\\"url\\\":\\\"http://a/b\\\"}\"")", false, R"({"url":""})"},
      {"array", open_browser, "[]", false, R"({"url":""})"},
      {"number", open_browser, "5", false, R"({"url":""})"},
      {"null", open_browser, "null", false, R"({"url":""})"},
      {"empty text", open_browser, "", false, R"({"url":""})"},
      {"not json", open_browser, "{url:1}", false, R"({"url":""})"},
      {"trailing garbage", open_browser, R"({"url":"x"} y)", false, R"({"url":""})"},
      {"non-ascii text", open_browser, "{\"url\":\"http://h/\xE4\xB8\xAD\"}", true, "{\"url\":\"http://h/\xE4\xB8\xAD\"}"},
      {"null value keeps default", open_browser, R"({"url":null})", true, R"({"url":""})"},
      {"wrong type first in read order", verify, R"({"appID":5,"version":3})", false,
       R"({"appID":"","localPaths":[],"version":0})"},
      {"wrong type second in read order", verify, R"({"version":"3","appID":"x","localPaths":["a"]})", false,
       R"({"appID":"x","localPaths":[],"version":0})"},
      {"all keys", verify, R"({"appID":"x","version":3,"localPaths":["a","b\\c"]})", true,
       R"({"appID":"x","localPaths":["a","b\\c"],"version":3})"},
      {"fraction dropped", local_data, R"({"version":2.9})", true, local_data_with(R"({"version":2})")},
      {"negative fraction dropped", local_data, R"({"version":-2.9})", true, local_data_with(R"({"version":-2})")},
      {"true is 1", local_data, R"({"version":true})", true, local_data_with(R"({"version":1})")},
      {"float above range clamped", local_data, R"({"version":1e12})", true,
       local_data_with(R"({"version":2147483647})")},
      {"float below range clamped", local_data, R"({"version":-1e300})", true,
       local_data_with(R"({"version":-2147483648})")},
      {"integer wraps", local_data, R"({"version":4294967297})", true, local_data_with(R"({"version":1})")},
      {"string version stops", local_data, R"({"fileName":"f","version":"1","appID":"a"})", false,
       local_data_with(R"({"fileName":"f"})")},
      {"copy target", local_data, R"({"type":"copy","appID":"a","version":1,"to":{"appID":"b","version":2}})", true,
       local_data_with(R"({"appID":"a","to":{"appID":"b","version":2},"type":"copy","version":1})")},
      {"copy target as a string", local_data, R"({"fileName":"f","version":3,"to":"b"})", true,
       local_data_with(R"({"fileName":"f","version":3})")},
      {"wrong type inside copy target", local_data, R"({"type":"copy","to":{"version":"2","appID":"b"}})", false,
       local_data_with(R"({"type":"copy"})")},
      {"every key missing", local_data, "{}", true, local_data_with("{}")},
      {"fileSize true stops", plugin, R"({"fileSize":true})", false, R"({"fileSize":0})"},
      {"fileSize fraction", plugin, R"({"fileSize":12.7})", true, R"({"fileSize":12})"},
      {"fileSize negative float clamped", plugin, R"({"fileSize":-1.5})", true, R"({"fileSize":0})"},
      {"fileSize large", plugin, R"({"fileSize":18446744073709551615})", true, R"({"fileSize":18446744073709551615})"},
      {"multiple absent", resource, R"({"fileSize":5})", true, R"({"accept":"","fileSize":5,"multiple":true})"},
      {"multiple null", resource, R"({"multiple":null})", true, R"({"accept":"","fileSize":0,"multiple":true})"},
      {"multiple 0 stops", resource, R"({"multiple":0,"accept":"a"})", false,
       R"({"accept":"a","fileSize":0,"multiple":true})"},
      {"multiple false", resource, R"({"multiple":false})", true, R"({"accept":"","fileSize":0,"multiple":false})"},
      {"port absent", connect, R"({"ip":"127.0.0.1"})", true, R"({"filePort":0,"ip":"127.0.0.1","port":0})"},
      {"port low 16 bits", connect, R"({"ip":"h","port":70000,"filePort":-1})", true,
       R"({"filePort":65535,"ip":"h","port":4464})"},
      {"list holding a number", build, R"({"appID":"a","version":2,"localPaths":["x",1],"fileNames":["n"]})", false,
       R"({"appID":"a","fileName":"","fileNames":[],"localPaths":[],"sign":{"Domain":"","FilePath":"","UploadToken":""},"version":2})"},
      {"list not an array", build, R"({"localPaths":"x"})", false,
       R"({"appID":"","fileName":"","fileNames":[],"localPaths":[],"sign":{"Domain":"","FilePath":"","UploadToken":""},"version":0})"},
      {"upload target", training,
       R"({"localDir":"d","fileName":"f.zip","sign":{"Domain":"h","UploadToken":"t","FilePath":"k"}})", true,
       R"({"fileName":"f.zip","localDir":"d","sign":{"Domain":"h","FilePath":"k","UploadToken":"t"}})"},
      {"keys left out stay empty", upgrade, R"({"AppName":"n","AppVersion":10130,"AppUrl":"u","UpdateType":1})", true,
       R"({"AppName":"n","AppSize":"","AppUrl":"u","AppVersion":10130,"AppVersionCode":"","UpdateContent":"","UpdateType":1,"UrlType":0})"},
      {"empty list", release, R"({"fileUrls":[],"appID":"a"})", true, R"({"appID":"a","fileUrls":[]})"},
  };
  for (const Case& c : cases) {
    const auto [complete, record] = c.parse(c.text);
    EXPECT_EQ(complete, c.complete) << c.name;
    // Parsed JSON is compared, so key order in the expected text does not matter.
    EXPECT_EQ(record, nlohmann::json::parse(c.record)) << c.name << ": " << record.dump();
  }
}

TEST(ParseRequest, NullTextReadsNothing) {
  _openBrowser record;
  // The cast selects the const char* overload for a null pointer.
  EXPECT_FALSE(ParseRequest(static_cast<const char*>(nullptr), record));
}

// Random bytes, mutations of a valid request and deep nesting never throw.
TEST(ParseRequest, HostileInputNeverThrows) {
  const std::string valid =
      R"({"appID":"a","version":2,"localPaths":["x","y"],"fileNames":["n"],"fileName":"f",)"
      R"("sign":{"Domain":"h","UploadToken":"t","FilePath":"k"},"to":{"appID":"b","version":1},"multiple":true})";
  // A fixed seed makes a failing text repeatable.
  std::mt19937 random(20240611);
  auto check = [](const std::string& text) {
    _buildLocalData build;
    _LocalData local;
    _resourceSelect resource;
    _versionUpgrade upgrade;
    EXPECT_NO_THROW({
      ParseRequest(text.c_str(), build);
      ParseRequest(text.c_str(), local);
      ParseRequest(text.c_str(), resource);
      ParseRequest(text.c_str(), upgrade);
    }) << text;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 64, '\0');
    // Bytes run from 1 to 255, never 0, because c_str hands the text over and a NUL would cut it
    // short.
    for (char& c : text) c = static_cast<char>(random() % 255 + 1);
    check(text);

    std::string mutated = valid;
    // One to four edits per round: overwrite a byte, erase up to eight bytes, or insert one of the
    // 26 characters of JSON syntax listed below.
    for (int edit = 0, edits = 1 + random() % 4; edit < edits; ++edit) {
      const std::size_t at = random() % mutated.size();
      switch (random() % 3) {
        case 0: mutated[at] = static_cast<char>(random() % 255 + 1); break;
        case 1: mutated.erase(at, 1 + random() % 8); break;
        default: mutated.insert(at, 1, "\"{}[],:0.5e-truefalsenull\\"[random() % 26]); break;
      }
      // An erase can empty the text, and the next random() % mutated.size() would then divide by
      // zero.
      if (mutated.empty()) mutated = "{";
    }
    // Each mutation is also checked wrapped as a JSON string, with invalid UTF-8 replaced so dump
    // does not throw. This reaches the path that unwraps a quoted object.
    check(mutated);
    // The same text as a JSON string.
    check(nlohmann::json(mutated).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // 200000 levels of nesting, first bare and then as a key's value.
  check(std::string(200000, '[') + std::string(200000, ']'));
  check(R"({"appID":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
}

}  // namespace

#pragma once
// Reads a page request text into a plain record. The text is a JSON object, or a
// JSON string whose content is the object's text. Keys are read in the record's
// own order; a missing or null key keeps the field's default; a value of the wrong
// type stops the reading there, leaving that field and the later ones untouched.
// Nothing here throws, and callers go on with whatever was read.
//
// A record takes part by specialising RequestKeys with its key list in read order:
//   template <> struct RequestKeys<_openBrowser> {
//     static constexpr auto fields = std::make_tuple(RequestKey("url", &_openBrowser::url));
//   };

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

template <typename Record>
struct RequestKeys;

template <typename Record, typename Member>
struct RequestField {
  const char* key;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr RequestField<Record, Member> RequestKey(const char* key, Member Record::*member) {
  return {key, member};
}

template <typename Record>
concept RequestRecord = requires { RequestKeys<Record>::fields; };

// Field converters: false when the value has the wrong type (the field is left as it was).
// Text: strings only. Signed 32-bit and unsigned 16-bit: integers (wrapped to the width),
// floating numbers (fraction dropped, clamped to the range) and booleans. Unsigned 64-bit:
// integers and floating numbers only. Bool: booleans only. Text list: arrays of strings only.
bool ReadRequestValue(const nlohmann::json& value, std::string& out);
bool ReadRequestValue(const nlohmann::json& value, std::int32_t& out);
bool ReadRequestValue(const nlohmann::json& value, std::uint16_t& out);
bool ReadRequestValue(const nlohmann::json& value, std::uint64_t& out);
bool ReadRequestValue(const nlohmann::json& value, bool& out);
bool ReadRequestValue(const nlohmann::json& value, std::vector<std::string>& out);

template <RequestRecord Record>
bool ReadRequestRecord(const nlohmann::json& object, Record& record);

// A nested record is read only from an object; any other value reads nothing and is no error.
template <RequestRecord Nested>
bool ReadRequestValue(const nlohmann::json& value, Nested& out) {
  return !value.is_object() || ReadRequestRecord(value, out);
}

template <typename Record, typename Member>
bool ReadRequestField(const nlohmann::json& object, Record& record, const RequestField<Record, Member>& field) {
  const auto it = object.find(field.key);
  if (it == object.end() || it->is_null()) return true;
  return ReadRequestValue(*it, record.*field.member);
}

template <RequestRecord Record>
bool ReadRequestRecord(const nlohmann::json& object, Record& record) {
  return std::apply([&](const auto&... field) { return (ReadRequestField(object, record, field) && ...); },
                    RequestKeys<Record>::fields);
}

// The request's JSON value: the parsed text, or the parsed content of a JSON string
// (unwrapped once). Null when the text is not JSON.
nlohmann::json ParseRequestJson(const char* text);

// True when the whole record was read from an object.
template <RequestRecord Record>
bool ParseRequest(const char* text, Record& record) {
  const nlohmann::json value = ParseRequestJson(text);
  return value.is_object() && ReadRequestRecord(value, record);
}

template <RequestRecord Record>
bool ParseRequest(const std::string& text, Record& record) {
  return ParseRequest(text.c_str(), record);
}

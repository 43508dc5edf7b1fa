/*
 * Converts single JSON values into record fields and parses the request text for the templates in
 * request_reader.h. A converter writes its output only once the value's type is accepted, so a
 * rejected value leaves the field untouched. Integer fields take integers by wrapping, floating
 * numbers by truncating and clamping, and booleans only where allowed.
 */
#include "Orvane/router/request_reader.h"

#include <cmath>
#include <limits>

namespace {

// Drops the fraction and clamps to the field's range (NaN reads as 0).
template <typename Integer>
Integer ClampFloat(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  // The lower bound is checked first: for an unsigned type min is 0, so -3.7 truncates to -3 and
  // returns 0.
  if (truncated <= static_cast<double>(std::numeric_limits<Integer>::min())) return std::numeric_limits<Integer>::min();
  // The maximum of a 64-bit type is not exact as a double; compare against 2^bits instead.
  const double above_max = std::ldexp(1.0, std::numeric_limits<Integer>::digits);
  if (truncated >= above_max) return std::numeric_limits<Integer>::max();
  return static_cast<Integer>(truncated);
}

// Integers wrap to the field's width; floating numbers are clamped; booleans are 0 or 1.
template <typename Integer>
bool ReadInteger(const nlohmann::json& value, Integer& out, bool booleans_allowed) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      // Wraps by conversion: 70000 read into a uint16 field becomes 4464.
      out = static_cast<Integer>(value.get<std::int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out = static_cast<Integer>(value.get<std::uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      out = ClampFloat<Integer>(value.get<double>());
      return true;
    case nlohmann::json::value_t::boolean:
      if (!booleans_allowed) return false;
      out = value.get<bool>() ? 1 : 0;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ReadRequestValue(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

bool ReadRequestValue(const nlohmann::json& value, std::int32_t& out) { return ReadInteger(value, out, true); }

bool ReadRequestValue(const nlohmann::json& value, std::uint16_t& out) { return ReadInteger(value, out, true); }

bool ReadRequestValue(const nlohmann::json& value, std::uint64_t& out) { return ReadInteger(value, out, false); }

bool ReadRequestValue(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool ReadRequestValue(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  // The list is built locally so that a non-string element leaves out as it was.
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const nlohmann::json& element : value) {
    if (!element.is_string()) return false;
    list.push_back(element.get_ref<const std::string&>());
  }
  out = std::move(list);
  return true;
}

nlohmann::json ParseRequestJson(const char* text) {
  if (!text) return nullptr;
  try {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    // A JSON string is parsed once more as the object's text; a string inside that string is not
    // unwrapped again.
    if (value.is_string()) value = nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, false);
    // With exceptions off, bad text parses to a discarded value; this one check covers both the
    // outer and the inner parse.
    if (value.is_discarded()) return nullptr;
    return value;
  } catch (const std::exception&) {  // only running out of memory can get here
    return nullptr;
  }
}

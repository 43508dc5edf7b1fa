/*
 * Finds the top-level "cmdType" with a SAX handler. The handler counts nesting depth and remembers
 * whether the last key at depth 1 was "cmdType". It returns false to stop the parser as soon as
 * that key's value arrives or the text proves not to be an object.
 */
#include "Orvane/devices/message_summary.h"

#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Walks the text until the top-level "cmdType" value shows up, then stops.
class CmdTypeFinder : public nlohmann::json::json_sax_t {
 public:
  int cmd_type() const { return cmd_type_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t value) override { return Number(static_cast<std::int64_t>(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Number(static_cast<std::int64_t>(value)); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  // Every key resets the flag, so in {"a":{"cmdType":3},"cmdType":7} the nested key is skipped and
  // the result is 7.
  bool key(string_t& key) override {
    wanted_ = depth_ == 1 && key == "cmdType";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  // Only an object at the top counts.
  bool Open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (wanted_) return false;  // "cmdType" holds a container
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  // A non-integer value under the key, such as 1.5 or "3", stops parsing and leaves 0.
  bool Value() { return !wanted_; }
  bool Number(std::int64_t value) {
    // An unwanted number lets parsing go on only inside a container; a bare top-level number ends
    // the walk.
    if (!wanted_) return depth_ > 0;
    cmd_type_ = static_cast<int>(value);
    return false;
  }

  int depth_ = 0;
  bool wanted_ = false;
  int cmd_type_ = 0;
};

}  // namespace

int MessageCmdType(std::string_view text) {
  CmdTypeFinder finder;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {  // the finder stops the parser on errors; only memory can fail here
  }
  return finder.cmd_type();
}

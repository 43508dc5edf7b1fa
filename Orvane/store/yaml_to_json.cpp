#include "Orvane/store/yaml_to_json.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "common/text/json_text.h"

namespace {

// Aliases let a small text name the same node many times, or name a node inside
// itself. The conversion walks the expanded tree, so it is bounded: nodes plus scalar
// bytes may exceed the text's own size only by a fixed allowance, and the nesting
// depth is capped (a cycle only ever deepens).
constexpr std::size_t kCostAllowance = 1 << 18;
constexpr std::size_t kCostPerInputByte = 4;
constexpr int kMaxDepth = 2048;

// Numbers are read the same way whatever locale the UI has set.
locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale;
}

class YamlConverter {
 public:
  explicit YamlConverter(std::size_t input_size) : budget_(kCostAllowance + kCostPerInputByte * input_size) {}

  nlohmann::json YamlNodeToJson(const YAML::Node& node) {
    Spend(1);
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        return YamlScalarToJson(node);
      case YAML::NodeType::Sequence: {
        DepthGuard guard(depth_);
        nlohmann::json array = nlohmann::json::array();
        for (const YAML::Node& element : node) array.push_back(YamlNodeToJson(element));
        return array;
      }
      case YAML::NodeType::Map: {
        DepthGuard guard(depth_);
        nlohmann::json object = nlohmann::json::object();
        for (const auto& entry : node) {
          nlohmann::json value = YamlNodeToJson(entry.second);
          object[KeyText(entry.first)] = std::move(value);  // a later duplicate key wins
        }
        return object;
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nullptr;
    }
    return nullptr;
  }

 private:
  class DepthGuard {
   public:
    explicit DepthGuard(int& depth) : depth_(depth) {
      if (++depth_ > kMaxDepth) throw std::runtime_error("nesting too deep (cyclic alias?)");
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    int& depth_;
  };

  void Spend(std::size_t cost) {
    if (cost > budget_) throw std::runtime_error("aliases expand beyond the size limit");
    budget_ -= cost;
  }

  std::string KeyText(const YAML::Node& key) {
    Spend(1);
    if (key.IsNull()) return "null";
    if (!key.IsScalar()) throw std::runtime_error("a map key is a sequence or a map");
    Spend(key.Scalar().size());
    return key.Scalar();
  }

  // Scalar rules, in this order: quoted or "!!str" text stays a string; empty, "null"
  // and "~" are null; "true"/"True" and "false"/"False" are booleans; a whole base-10
  // 64-bit integer; a whole floating number (also hexadecimal, inf, nan); else a string.
  nlohmann::json YamlScalarToJson(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    Spend(text.size());
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    if (text.empty() || text == "null" || text == "~") return nullptr;
    if (text == "true" || text == "True") return true;
    if (text == "false" || text == "False") return false;

    const char* begin = text.c_str();
    const char* end = begin + text.size();
    char* stop = nullptr;
    errno = 0;
    const long long integer = strtoll_l(begin, &stop, 10, CLocale());
    if (stop == end && errno == 0) return static_cast<std::int64_t>(integer);
    errno = 0;
    const double number = strtod_l(begin, &stop, CLocale());
    if (stop == end && errno == 0) return number;
    return text;
  }

  std::size_t budget_;
  int depth_ = 0;
};

}  // namespace

int YamlToJson(const char* yaml, std::string& json) {
  try {
    const std::string text = yaml ? yaml : "";
    const YAML::Node root = YAML::Load(text);
    YamlConverter converter(text.size());
    json = DumpJsonText(converter.YamlNodeToJson(root));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "parse failed: %s\n", error.what());
    return 1;
  }
}

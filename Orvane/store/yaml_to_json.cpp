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
// itself, and the conversion writes the expanded tree. So the tree is first measured
// without building anything, against caps sized for memory: ordinary files whatever
// their aliases convert, while an alias bomb or a cycle fails within a few million steps.
constexpr std::size_t kMaxNodes = 4'000'000;
constexpr std::size_t kMaxTextBytes = 64u << 20;  // about the JSON text the tree would give
constexpr int kMaxDepth = 2048;                   // a cycle only ever deepens

// Numbers are read the same way whatever locale the UI has set.
locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale;
}

// Walks the expanded tree once and throws when it is beyond the caps.
class ExpansionMeter {
 public:
  void Measure(const YAML::Node& node, int depth = 0) {
    Count(1, 0);
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        Count(0, node.Scalar().size() + 2);
        return;
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        if (depth >= kMaxDepth) throw std::runtime_error("nesting too deep (cyclic alias?)");
        if (node.IsSequence()) {
          for (const YAML::Node& element : node) Measure(element, depth + 1);
        } else {
          for (const auto& entry : node) {
            Count(1, entry.first.IsScalar() ? entry.first.Scalar().size() + 3 : 7);
            Measure(entry.second, depth + 1);
          }
        }
        return;
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        Count(0, 4);
        return;
    }
  }

 private:
  void Count(std::size_t nodes, std::size_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    if (nodes_ > kMaxNodes || bytes_ > kMaxTextBytes) throw std::runtime_error("aliases expand beyond the size limit");
  }

  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

nlohmann::json YamlScalarToJson(const YAML::Node& node);

std::string KeyText(const YAML::Node& key) {
  if (key.IsNull()) return "null";
  if (!key.IsScalar()) throw std::runtime_error("a map key is a sequence or a map");
  return key.Scalar();
}

// The tree has been measured: it is finite and within the caps.
nlohmann::json YamlNodeToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return YamlScalarToJson(node);
    case YAML::NodeType::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const YAML::Node& element : node) array.push_back(YamlNodeToJson(element));
      return array;
    }
    case YAML::NodeType::Map: {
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

// Scalar rules, in this order: quoted or "!!str" text stays a string; empty, "null"
// and "~" are null; "true"/"True" and "false"/"False" are booleans; a whole base-10
// 64-bit integer; a whole floating number (also hexadecimal, inf, nan); else a string.
nlohmann::json YamlScalarToJson(const YAML::Node& node) {
  const std::string& text = node.Scalar();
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

}  // namespace

int YamlToJson(const char* yaml, std::string& json) {
  try {
    const std::string text = yaml ? yaml : "";
    const YAML::Node root = YAML::Load(text);
    ExpansionMeter().Measure(root);
    json = DumpJsonText(YamlNodeToJson(root));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "parse failed: %s\n", error.what());
    return 1;
  }
}

#include "apkreader/resource_choice.h"

#include <charconv>
#include <set>
#include <string_view>
#include <vector>

#include "common/text/utf8.h"

namespace apkreader {
namespace {

using ResValue = ResourcesParser::ResValue;
using ConfiguredValue = ResourcesParser::ConfiguredValue;

constexpr std::uint8_t kTypeReference = 0x01;
constexpr std::uint8_t kTypeString = 0x03;
constexpr std::uint8_t kTypeIntDecimal = 0x10;
constexpr std::uint8_t kTypeIntHex = 0x11;

constexpr std::uint16_t kDensityDefault = 0;
constexpr std::uint16_t kDensityMedium = 160;
constexpr std::uint16_t kDensityAny = 0xFFFE;
constexpr std::uint16_t kDensityNone = 0xFFFF;

// The default configuration's value when there is one, else the last one's.
const ConfiguredValue& PreferDefault(const std::vector<ConfiguredValue>& values) {
  for (const ConfiguredValue& value : values) {
    if (value.chunk->defaultConfig) return value;
  }
  return values.back();
}

// The value of `id` by PreferDefault; none when no configuration holds a simple value.
std::optional<ResValue> Lookup(const ResourcesParser& table, std::uint32_t id) {
  const std::vector<ConfiguredValue> values = table.valuesForId(id);
  if (values.empty()) return std::nullopt;
  return PreferDefault(values).value;
}

// Follows `value` while it refers to another resource; `seen` holds the ids met so far.
std::optional<ResValue> Follow(const ResourcesParser& table, ResValue value, std::set<std::uint32_t> seen) {
  for (int step = 0; value.dataType == kTypeReference; ++step) {
    if (step == kMaxReferenceSteps || value.data == 0 || !seen.insert(value.data).second) return std::nullopt;
    const std::optional<ResValue> next = Lookup(table, value.data);
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

std::optional<std::string> StringOf(const ResourcesParser& table, const ResValue& value) {
  if (value.dataType != kTypeString) return std::nullopt;
  return ResourcesParser::getStringFromPool(table.globalStringPool(), value.data);
}

bool IsBitmapPath(const std::string& path) {
  const std::string lower = ToLowerAscii(path);
  for (const std::string_view extension : {".png", ".webp", ".jpg"}) {
    if (lower.ends_with(extension)) return true;
  }
  return false;
}

// Densities ranked for choosing an icon: unspecified counts as medium; "any" and "none"
// (density-independent files) rank below every real density.
int DensityRank(std::uint16_t density) {
  if (density == kDensityAny || density == kDensityNone) return 0;
  return density == kDensityDefault ? kDensityMedium : density;
}

}  // namespace

std::optional<ResValue> ResolveValue(const ResourcesParser& table, std::uint32_t id) {
  const std::optional<ResValue> value = Lookup(table, id);
  if (!value) return std::nullopt;
  return Follow(table, *value, {id});
}

std::optional<std::string> ValueText(const ResourcesParser& table, const ResValue& value) {
  if (std::optional<std::string> text = StringOf(table, value)) return text;
  const std::string text = table.stringOfValue(value);
  const std::size_t blank = text.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  return text.substr(blank + 1);
}

std::optional<std::string> VersionCodeText(const ResourcesParser& table, const ResValue& value) {
  if (value.dataType == kTypeIntDecimal || value.dataType == kTypeIntHex) return std::to_string(value.data);
  return ValueText(table, value);
}

std::optional<std::string> ChooseIconPath(const ResourcesParser& table, std::uint32_t id) {
  const std::vector<ConfiguredValue> values = table.valuesForId(id);
  if (values.empty()) return std::nullopt;
  std::optional<std::string> best;
  int best_rank = -1;
  for (const ConfiguredValue& candidate : values) {
    // Files named directly only: following every configuration's reference could cost
    // a hostile table's size squared.
    const std::optional<std::string> path = StringOf(table, candidate.value);
    if (!path || !IsBitmapPath(*path)) continue;
    // Of equal densities the later configuration (a newer platform version) wins.
    const int rank = DensityRank(candidate.chunk->config.density);
    if (rank >= best_rank) {
      best = path;
      best_rank = rank;
    }
  }
  if (best) return best;
  const std::optional<ResValue> last = Follow(table, values.back().value, {id});
  return last ? StringOf(table, *last) : std::nullopt;
}

std::string DecimalVersionCode(const std::string& text) {
  if (!text.starts_with("0x") || text.size() == 2) return text;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data() + 2, end, value, 16);
  if (error != std::errc() || stop != end) return text;
  return std::to_string(value);
}

}  // namespace apkreader

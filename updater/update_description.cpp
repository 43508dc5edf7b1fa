/*
 * Parses the JSON description into UpdateDescription in three stages: the required texts, then
 * UpdateType, then the optional texts. `reached` is raised only after a whole stage has been read,
 * and an early return keeps the fields filled so far. ReadDescriptionFile reads the file only
 * after checking its type, its owner and its write permissions.
 */
#include "updater/update_description.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/utf8.h"
#include "platform/read_file.h"

namespace {

// 1 << 20 = 1048576 bytes, the limit handed to ReadRegularFile.
constexpr std::size_t kMaxDescriptionSize = 1 << 20;

using Json = nlohmann::json;

// A required text; false when the key is missing or not a string.
bool ReadText(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An optional text: false only when the key is there with another type.
bool ReadOptionalText(const Json& object, const char* key, std::string* out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  // With a null out the key's type is checked and its value is dropped, as is done for "domain".
  if (out) *out = it->get<std::string>();
  return true;
}

// "UpdateType": numbers (and booleans) convert as the JSON library converts them to an
// integer; a fraction or a value out of range is cut to the 32-bit range. False for other types.
bool ReadUpdateType(const Json& object, std::int32_t& out) {
  const auto it = object.find("UpdateType");
  // A null UpdateType counts as absent, so out keeps its default of 2.
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = static_cast<std::int32_t>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    out = static_cast<std::int32_t>(it->get<std::int64_t>());
  } else if (it->is_number_float()) {
    const double value = it->get<double>();
    constexpr double kLow = std::numeric_limits<std::int32_t>::min();
    constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
    // Float values are clamped, then truncated toward zero: 3.9 gives 3, -2.5 gives -2, 1e12 gives
    // 2147483647, and NaN gives 0.
    out = std::isnan(value) ? 0 : static_cast<std::int32_t>(std::trunc(std::clamp(value, kLow, kHigh)));
  } else if (it->is_boolean()) {
    out = it->get<bool>() ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

UpdateDescription ParseUpdateDescription(std::string_view text) {
  UpdateDescription description;
  // With exceptions turned off, invalid JSON parses to a discarded value. That value is not an
  // object, so the result stays kNothing.
  const Json object = Json::parse(text, nullptr, false);
  if (!object.is_object()) return description;

  // AppName must be present and a string, but its value is not kept.
  std::string app_name;
  // || stops at the first failure, so keys are read in this order and the fields read before the
  // failing one stay filled.
  if (!ReadText(object, "AppName", app_name) || !ReadText(object, "AppVersionCode", description.appVersionCode) ||
      !ReadText(object, "AppUrl", description.appUrl) || !ReadText(object, "AppSize", description.appSize) ||
      !ReadText(object, "UpdateContent", description.updateContent) ||
      !ReadUpdateType(object, description.updateType)) {
    return description;
  }
  // Release notes that are not valid UTF-8 are cleared, but reading goes on.
  if (!IsValidUtf8(description.updateContent)) description.updateContent.clear();
  description.reached = UpdateDescription::Reached::kPage;

  if (!ReadOptionalText(object, "domain", nullptr) ||
      !ReadOptionalText(object, "progress_name", &description.progressName) ||
      !ReadOptionalText(object, "UpdateFileType", &description.updateFileType)) {
    return description;
  }
  description.reached = UpdateDescription::Reached::kAll;
  return description;
}

std::string ReadDescriptionFile(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link fails the regular-file test. The owner must be
  // the effective user, and neither group nor others may write the file.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  platform::FileContent content = platform::ReadRegularFile(path, kMaxDescriptionSize);
  if (!content) return {};
  std::string text = std::move(content.bytes);
  // When the text has no zero byte, find returns npos and min keeps the whole text.
  text.resize(std::min(text.find('\0'), text.size()));
  return text;
}

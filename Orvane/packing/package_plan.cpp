#include "Orvane/packing/package_plan.h"

#include <fcntl.h>

#include <set>
#include <utility>

#include "Orvane/packing/list_names.h"
#include "Orvane/packing/packable_files.h"
#include "Orvane/store/local_data_files.h"
#include "common/pathcheck/safe_path.h"
#include "platform/unique_fd.h"

namespace {

std::string TrimName(const std::string& name) {
  const auto trimmed = [](char c) { return c == ' ' || static_cast<unsigned char>(c) < 30; };
  std::size_t first = 0;
  std::size_t last = name.size();
  while (first < last && trimmed(name[first])) ++first;
  while (last > first && trimmed(name[last - 1])) --last;
  return name.substr(first, last - first);
}

// Only regular files and folders are packed; anything else counts as missing.
bool Packable(const std::string& path) {
  const PackableKind kind = KindOf(path);
  return kind == PackableKind::kFile || kind == PackableKind::kFolder;
}

// Creates or empties the file, but only inside an existing folder and never through a link.
void CreatePlaceholder(const std::string& path) {
  platform::UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
}

// The plan of paths (names as long as paths); an absolute path is packed as it is only
// when absolute_as_is holds, else it is refused as any other path the checker refuses.
PackagePlan PlanPaths(const std::string& data_folder, const std::string& appID, int version,
                      const std::vector<std::string>& paths, const std::vector<std::string>& names,
                      bool absolute_as_is) {
  const std::string version_folder = appID + "/" + std::to_string(version) + "/";
  PackagePlan plan;
  std::set<std::string> seen;
  std::set<std::pair<std::string, std::string>> planned;  // listed path, copy name
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (!seen.insert(path).second) continue;
    // 7-Zip would store a path with a "." component under its last name only.
    const std::string converted = WithoutDotComponents(ToForwardSlashes(path));
    std::string listed;
    if (absolute_as_is && !converted.empty() && converted.front() == '/') {
      if (Packable(converted)) listed = converted;
    } else if (const auto file = StoreFilePath(data_folder, appID, version, converted); file && Packable(*file)) {
      listed = version_folder + converted;
    }
    // Another spelling of a path met before ("a/./b", "a\\b") with the same name: packed once.
    const std::string name = TrimName(names[i]);
    if (!listed.empty() && !planned.insert({listed, name}).second) continue;
    // The application id names the list file and the archive: one that is refused
    // refuses every path.
    if (listed.empty() || !FitsOnAListLine(path) || !FitsOnAListLine(listed) || !IsSafeName(appID)) {
      plan.missing.push_back(path);
    } else {
      plan.entries.push_back({listed, name});
    }
  }
  return plan;
}

}  // namespace

PackagePlan PlanPackage(const std::string& data_folder, const std::string& appID, int version,
                        const std::vector<std::string>& local_paths, const std::vector<std::string>& file_names) {
  if (local_paths.empty()) {
    if (const auto placeholder = StoreFilePath(data_folder, appID, version, kPlaceholderName)) {
      CreatePlaceholder(*placeholder);
    }
    return PlanPaths(data_folder, appID, version, {kPlaceholderName}, {""}, true);
  }
  return PlanPaths(data_folder, appID, version, local_paths, file_names, true);
}

PackagePlan PlanPushPackage(const std::string& data_folder, const std::string& appID, int version,
                            const std::vector<std::string>& local_paths) {
  return PlanPaths(data_folder, appID, version, local_paths, std::vector<std::string>(local_paths.size()), false);
}

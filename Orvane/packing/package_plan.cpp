#include "Orvane/packing/package_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "Orvane/store/local_data_files.h"
#include "common/pathcheck/safe_path.h"
#include "platform/unique_fd.h"

namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool IsBlankOrQuote(char c) { return c == ' ' || c == '"'; }

// A path 7-Zip reads back from a list line exactly as written.
bool FitsOnAListLine(const std::string& path) {
  for (const char c : path) {
    if (IsControl(c)) return false;
  }
  return !IsBlankOrQuote(path.front()) && !IsBlankOrQuote(path.back());
}

std::string TrimName(const std::string& name) {
  const auto trimmed = [](char c) { return c == ' ' || static_cast<unsigned char>(c) < 30; };
  std::size_t first = 0;
  std::size_t last = name.size();
  while (first < last && trimmed(name[first])) ++first;
  while (last > first && trimmed(name[last - 1])) --last;
  return name.substr(first, last - first);
}

bool Exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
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
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (!seen.insert(path).second) continue;
    const std::string converted = ToForwardSlashes(path);
    std::string listed;
    if (absolute_as_is && !converted.empty() && converted.front() == '/') {
      if (Exists(converted)) listed = converted;
    } else if (const auto file = StoreFilePath(data_folder, appID, version, converted); file && Exists(*file)) {
      listed = version_folder + converted;
    }
    // The application id names the list file and the archive: one that is refused
    // refuses every path.
    if (listed.empty() || !FitsOnAListLine(path) || !FitsOnAListLine(listed) || !IsSafeName(appID)) {
      plan.missing.push_back(path);
    } else {
      plan.entries.push_back({listed, TrimName(names[i])});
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

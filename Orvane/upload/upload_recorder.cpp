/*
 * Stores, loads and removes resume records as JSON files in one folder, each named by the MD5 of
 * its target. Save serializes through ToJson and replaces the file atomically. Load reads with a
 * size limit and accepts a record only when FromJson finds every field with its type and the
 * stored target matches. Open prepares the folder and clears stale files first.
 */
#include "Orvane/upload/upload_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>

#include "common/misctools/misctools.h"
#include "common/text/json_text.h"
#include "platform/read_file.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace upload {
namespace {

// Bounds what Load reads, so a huge or foreign file in the folder is not parsed.
constexpr std::size_t kRecordSizeLimit = 4 << 20;  // 10000 parts fit easily

// A missing or mistyped field rejects the whole record, which Load then reports as no record; a
// part number listed twice keeps its last entry.
std::optional<UploadRecord> FromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  UploadRecord record;
  const auto target = json.find("target");
  const auto uploadId = json.find("uploadId");
  const auto parts = json.find("parts");
  if (target == json.end() || !target->is_string() || uploadId == json.end() || !uploadId->is_string() ||
      parts == json.end() || !parts->is_array()) {
    return std::nullopt;
  }
  record.target = target->get<std::string>();
  record.uploadId = uploadId->get<std::string>();
  // All four fields are checked before any is read, because at() and get() throw on a missing or
  // non-integer value.
  for (const char* key : {"fileSize", "fileModifiedNs", "partSize", "expireAt"}) {
    const auto value = json.find(key);
    if (value == json.end() || !value->is_number_integer()) return std::nullopt;
  }
  record.fileSize = json.at("fileSize").get<std::int64_t>();
  record.fileModifiedNs = json.at("fileModifiedNs").get<std::int64_t>();
  record.partSize = json.at("partSize").get<std::int64_t>();
  record.expireAt = json.at("expireAt").get<std::int64_t>();
  for (const nlohmann::json& part : *parts) {
    if (!part.is_object()) return std::nullopt;
    const auto number = part.find("partNumber");
    const auto etag = part.find("etag");
    const auto md5 = part.find("md5");
    if (number == part.end() || !number->is_number_integer() || etag == part.end() || !etag->is_string() ||
        md5 == part.end() || !md5->is_string()) {
      return std::nullopt;
    }
    record.parts[number->get<int>()] = UploadedPart{etag->get<std::string>(), md5->get<std::string>()};
  }
  return record;
}

// Parts come out in ascending number, the map's order, under the same keys FromJson reads back.
nlohmann::json ToJson(const UploadRecord& record) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& [number, part] : record.parts) {
    parts.push_back({{"partNumber", number}, {"etag", part.etag}, {"md5", part.md5}});
  }
  return {{"target", record.target},       {"fileSize", record.fileSize}, {"fileModifiedNs", record.fileModifiedNs},
          {"partSize", record.partSize},   {"uploadId", record.uploadId}, {"expireAt", record.expireAt},
          {"parts", std::move(parts)}};
}

}  // namespace

std::optional<UploadRecorder> UploadRecorder::Open(const std::string& folder) {
  if (folder.empty() || !platform::EnsurePrivateFolder(folder)) return std::nullopt;
  // The trailing slash lets PathOf append file names directly.
  UploadRecorder recorder(folder.back() == '/' ? folder : folder + "/");
  recorder.RemoveExpired();
  return recorder;
}

// Hashing turns a target, whose path holds slashes and newlines, into one flat file name of fixed
// length.
std::string UploadRecorder::PathOf(const std::string& target) const {
  return folder_ + GetMd5Hex(target) + ".json";
}

std::optional<UploadRecord> UploadRecorder::Load(const std::string& target) const {
  const platform::FileContent text = platform::ReadRegularFile(PathOf(target), kRecordSizeLimit);
  if (!text) return std::nullopt;
  // Parsing without exceptions gives a discarded value on bad JSON; that value is not an object,
  // so FromJson rejects it.
  std::optional<UploadRecord> record = FromJson(nlohmann::json::parse(text.bytes, nullptr, false));
  // The stored target is compared so that a file under this hash that belongs to another target is
  // not used.
  if (!record || record->target != target) return std::nullopt;
  return record;
}

bool UploadRecorder::Save(const UploadRecord& record) const {
  // Renamed into place but not synced: the record is only a hint for resuming, and it is
  // saved as often as parts are confirmed, where a sync each time slows a large upload by
  // a third.
  const std::string path = PathOf(record.target);
  platform::ReplaceOptions options;
  options.temp_name = {path.substr(path.rfind('/') + 1) + ".", ""};
  options.sync = false;
  const std::string text = DumpJsonText(ToJson(record));
  return platform::ReplaceFileAtomically(path, options, [&](int fd) { return platform::WriteAll(fd, text); });
}

// Removing an absent record is harmless: the result of unlink is not used.
void UploadRecorder::Remove(const std::string& target) const { unlink(PathOf(target).c_str()); }

void UploadRecorder::RemoveExpired() const {
  const auto closeFolder = [](DIR* open) { closedir(open); };
  std::unique_ptr<DIR, decltype(closeFolder)> folder(opendir(folder_.c_str()), closeFolder);
  if (!folder) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = readdir(folder.get())) {
    struct stat info {};
    // Entries are examined without following links, and only regular files count, which skips .,
    // .., folders and links.
    if (fstatat(dirfd(folder.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    // A temporary file outlives its save only when the process was killed during it.
    const bool record = std::string_view(entry->d_name).ends_with(".json");
    // Age goes by modification time: a .json file goes after seven days and any other regular file
    // after 60 seconds, so a record last saved eight days ago is removed.
    if (info.st_mtime < now - (record ? kRecordLifetimeSeconds : kTemporaryLifetimeSeconds)) {
      unlinkat(dirfd(folder.get()), entry->d_name, 0);
    }
  }
}

}  // namespace upload

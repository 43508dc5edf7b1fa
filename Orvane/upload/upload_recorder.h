#pragma once
// Resume records of the vendor's multipart upload. One JSON file per upload target
// (upload host, bucket, key and local path) in a private folder; it names the upload the
// server started, the file it belongs to (size, modification time, part size) and the
// parts the server has confirmed. A record lives while its upload runs: the upload removes
// it when it ends, stored or failed (archives have unique names, so a later upload never
// has the same target). Records hold no token.
//
// Records are written to a temporary name and renamed into place. One upload at a time
// uses a folder (uploads run one after the other on the packing worker).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace upload {

struct UploadedPart {
  std::string etag;
  std::string md5;
};

struct UploadRecord {
  std::string target;  // host, bucket, key and local path, one per line
  std::int64_t fileSize = 0;
  std::int64_t fileModifiedNs = 0;
  std::int64_t partSize = 0;
  std::string uploadId;
  std::int64_t expireAt = 0;  // seconds since the epoch, from the server
  std::map<int, UploadedPart> parts;  // by part number
};

class UploadRecorder {
 public:
  // Records older than this are removed when a recorder is opened: the server forgets
  // unfinished uploads after seven days.
  static constexpr std::int64_t kRecordLifetimeSeconds = 7 * 24 * 3600;
  // Temporary files of saves (a save takes milliseconds) older than this are removed too.
  static constexpr std::int64_t kTemporaryLifetimeSeconds = 60;

  // Uses (and creates, mode 0700) `folder`; nothing when it cannot be made private.
  static std::optional<UploadRecorder> Open(const std::string& folder);

  // The record of the target, when there is a readable one.
  std::optional<UploadRecord> Load(const std::string& target) const;
  bool Save(const UploadRecord& record) const;
  void Remove(const std::string& target) const;

  // The record's file for a target: "<folder>/<md5 of the target>.json".
  std::string PathOf(const std::string& target) const;

 private:
  explicit UploadRecorder(std::string folder) : folder_(std::move(folder)) {}
  void RemoveExpired() const;

  std::string folder_;  // ends with "/"
};

}  // namespace upload

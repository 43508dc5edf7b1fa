/*
 * Shared helpers for the local data store: building and checking paths under the data folder,
 * sorting files by extension into text, binary and task files, and reading, writing, copying and
 * deleting whole files. Writes go through ReplaceFile or WriteWholeFile, so a failed write leaves
 * the old file in place. Names from the page pass IsSafeName, JoinUnderFolder or the absolute-path
 * check before any file is touched.
 */
#include "Orvane/store/local_data_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "Orvane/store/base64_file.h"
#include "Orvane/store/whole_file.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/textcodec.h"
#include "platform/file_move.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace {

// sizeof includes the terminating NUL, hence the "- 1" when skipping past the marker.
constexpr char kBase64Marker[] = ";base64,";

}  // namespace

std::string MakeRelativeDataPath(const char* appID, int version, const char* fileName) {
  return FormatString("%s/%d/%s", appID, version, fileName);
}

std::string FileExtension(const std::string& path) {
  // rfind searches the whole path, so "dir.v2/file" gives ".v2/file".
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return {};
  std::string extension = path.substr(dot);
  for (char& c : extension) {
    // Folding is ASCII only: "A.JSON" gives ".json", and any other byte is kept as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

bool IsTextExtension(const std::string& extension) {
  return extension == ".json" || extension == ".txt" || extension == ".yaml" || extension == ".js";
}

bool IsTaskFile(const std::string& path) {
  std::string name;
  // GetFileNameFromPath must succeed and the last component must match exactly, so "my_task.json"
  // is not a task file.
  return FileExtension(path) == ".json" && GetFileNameFromPath(path, name) && name == "task.json";
}

bool LooksLikePlainJson(const std::string& text) { return text.size() >= 3 && text.front() == '{'; }

std::optional<std::string> StoreFilePath(const std::string& data_folder, const std::string& appID, int version,
                                         const std::string& fileName) {
  if (!IsSafeName(appID)) return std::nullopt;
  char number[16];
  // An int needs at most 11 characters ("-2147483648"), so the 16-byte buffer always fits the
  // number; -3 gives "-3".
  const auto converted = std::to_chars(number, number + sizeof number, version);
  std::string relative = appID + "/" + std::string(number, converted.ptr);
  if (fileName.empty()) {
    std::optional<std::string> folder = JoinUnderFolder(data_folder, relative);
    // The trailing "/" marks the version folder itself, so CreateParentFolder treats it as its own
    // folder.
    if (folder) *folder += '/';
    return folder;
  }
  return JoinUnderFolder(data_folder, relative + "/" + fileName);
}

bool NamesOwnTemporary(const std::string& relative) {
  const std::string path = ToForwardSlashes(relative);
  // Each component is checked in turn, and "end" is clamped to the size for the last one: "a/b"
  // checks "a", then "b"; a trailing "/" also checks an empty last component.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (platform::IsOwnTemporaryName(std::string_view(path).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string PageAbsolutePath(const std::string& text) {
  std::string path = ToForwardSlashes(text);
  // "\\tmp\\x" becomes "/tmp/x", while a relative "tmp/x" gives an empty result.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return {};
  return path;
}

std::string Base64Payload(const std::string& row) {
  // A row shorter than 8 bytes cannot hold the 8-byte marker.
  if (row.size() < 8) return {};
  const std::size_t marker = row.find(kBase64Marker);
  return marker == std::string::npos ? std::string() : row.substr(marker + sizeof kBase64Marker - 1);
}

bool WriteFileRow(const std::string& path, bool text, const std::string& row) {
  if (!text) {
    std::string payload = Base64Payload(row);
    // The payload is a local copy because SaveBase64ToFile strips line ends from its argument in
    // place.
    return SaveBase64ToFile(path, payload);
  }
  return WriteWholeFile(path, row);
}

bool ReplaceFileContent(const std::string& path, const std::string& content, mode_t mode) {
  return ReplaceFile(path, AtLink::kReplaceLink, mode, [&](int fd) { return platform::WriteAll(fd, content); });
}

bool CopyFileReplacing(const std::string& source, const std::string& target) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check below then refuses.
  const platform::UniqueFd input(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!input.valid() || fstat(input.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // The mode comes from the already open descriptor, so it belongs to the very file whose bytes
  // are copied.
  return ReplaceFile(target, AtLink::kReplaceLink, status.st_mode & 0777,
                     [&](int fd) { return platform::CopyFileBytes(input.get(), fd); });
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::optional<mode_t> RegularFileMode(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status.st_mode & 0777;
}

bool CreateParentFolder(const std::string& path) {
  std::string folder;
  return GetParentDirectory(path, folder) && CreateDirectoryTree(folder);
}

bool DeletePath(const std::string& path) {
  // A trailing "/" would make lstat follow a link to a folder.
  std::string entry = path;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  struct stat status {};
  // lstat treats a link as itself, so the link is removed and not its target; a missing entry
  // counts as success.
  if (lstat(entry.c_str(), &status) != 0) return errno == ENOENT;
  // Only a real folder, never a link to one, is removed with its contents.
  if (S_ISDIR(status.st_mode)) return DeleteDirectoryTree(entry);
  return unlink(entry.c_str()) == 0 || errno == ENOENT;
}

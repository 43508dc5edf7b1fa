/*
 * Turns a mount table into entries and answers questions about them. ReadMounts reads the table
 * named by a MountSource and hands its text to ParseMounts. ListLocalVolumes filters those entries
 * and asks the source's injected statvfs and removable test about each one. MountPointContaining
 * matches a resolved path against a list of entries.
 */
#include "platform/mounts.h"

#include <filesystem>
#include <sstream>

#include "platform/read_file.h"

namespace platform {
namespace {

// Mount tables escape blank, tab, line end and backslash as three octal digits.
std::string DecodeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs the backslash and three more characters, so a backslash near the end of the
    // field is copied as it is.
    if (field[i] == '\\' && field.size() - i >= 4) {
      bool octal = true;
      int value = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        // For example "\040" gives 0, then 4, then 4*8+0 = 32, a blank.
        value = value * 8 + (c - '0');
      }
      // Three octal digits reach up to 511; a value over one byte, or a non-octal digit, leaves
      // the backslash and its digits as literal text.
      if (octal && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool HasOption(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    size_t comma = options.find(',');
    // Only whole comma-separated items match, so "ro" is found in "rw,ro" but not in
    // "rootcontext=x".
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

bool IsSameOrBelow(const std::string& path, const std::string& mount_point) {
  // Every absolute path lies below "/".
  if (mount_point == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
  // The match must end at a '/' boundary, so "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

std::vector<MountEntry> ParseMounts(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, mount_point, fs_type, options;
    // Lines with fewer than four whitespace-separated fields are skipped; blanks inside a field
    // are escaped, so they do not split it.
    if (!(fields >> device >> mount_point >> fs_type >> options)) continue;
    MountEntry entry;
    entry.device = DecodeField(device);
    entry.mount_point = DecodeField(mount_point);
    entry.fs_type = DecodeField(fs_type);
    entry.read_only = HasOption(options, "ro");
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> ReadMounts(const MountSource& source) {
  // Reads at most 16 << 20 = 16777216 bytes.
  const FileContent text = ReadRegularFile(source.mounts_path, 16 << 20);
  return text ? ParseMounts(text.bytes) : std::vector<MountEntry>{};
}

bool IsLocalDiskType(std::string_view fs_type) {
  static constexpr std::string_view kDiskTypes[] = {
      "ext2", "ext3",  "ext4",    "xfs",     "btrfs",    "f2fs",    "jfs",  "reiserfs", "nilfs2",
      "zfs",  "bcachefs", "vfat", "exfat",  "ntfs",     "ntfs3",   "fuseblk", "hfsplus"};
  for (std::string_view type : kDiskTypes)
    if (type == fs_type) return true;
  return false;
}

bool IsRemovableBlockDevice(const std::string& device, const std::string& sys_class_block) {
  if (device.rfind("/dev/", 0) != 0) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path resolved = fs::canonical(device, ec);
  // This maps a link such as /dev/mapper/x to its target's name (for example "dm-0"); if resolving
  // fails, the last part of the given path is used.
  const std::string name = (ec ? fs::path(device) : resolved).filename().string();
  if (name.empty()) return false;
  fs::path folder = fs::canonical(fs::path(sys_class_block) / name, ec);
  if (ec) return false;
  // A partition sits in its disk's folder and has no flag of its own.
  if (fs::exists(folder / "partition", ec)) folder = folder.parent_path();
  const FileContent flag = ReadRegularFile((folder / "removable").string(), 64);
  return flag && !flag.bytes.empty() && flag.bytes[0] == '1';
}

std::vector<Volume> ListLocalVolumes(const MountSource& source) {
  std::vector<Volume> volumes;
  for (const MountEntry& entry : ReadMounts(source)) {
    if (entry.read_only || !IsLocalDiskType(entry.fs_type)) continue;
    struct statvfs info {};
    if (source.stat_fs(entry.mount_point.c_str(), &info) != 0) continue;
    // Free space is f_bavail blocks times f_frsize, for example 1000 * 4096 = 4096000 bytes,
    // multiplied in 64 bits. An empty is_removable counts as not removable.
    volumes.push_back({entry.mount_point, static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                       source.is_removable && source.is_removable(entry.device)});
  }
  return volumes;
}

std::string MountPointContaining(const std::string& path, const std::vector<MountEntry>& mounts) {
  // Links in the existing part of the path lead to the file system that holds it.
  std::error_code ec;
  std::string resolved = std::filesystem::weakly_canonical(path, ec).string();
  // If resolving fails, the path is matched as it was given.
  if (ec) resolved = path;
  std::string best;
  for (const MountEntry& entry : mounts) {
    // Because of >=, a later entry at the same mount point wins. For "/home/u", the entries "/"
    // and "/home" give "/home".
    if (IsSameOrBelow(resolved, entry.mount_point) && entry.mount_point.size() >= best.size())
      best = entry.mount_point;
  }
  return best;
}

}  // namespace platform

#pragma once
// Mounted file systems: the local disk ones with their free space and whether their disk
// is removable, and the mount point that holds a path. The mount table, the system calls
// and the removable test are injectable, so a caller's tests can feed a system of their own.

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  bool read_only = false;
};

// True when the kernel counts the block device (for example "/dev/sdb1") as removable:
// its own "removable" flag in /sys, or its disk's for a partition. Device links such as
// /dev/mapper/<name> are resolved first. False when it cannot tell.
bool IsRemovableBlockDevice(const std::string& device, const std::string& sys_class_block = "/sys/class/block");

struct MountSource {
  std::string mounts_path = "/proc/self/mounts";
  std::function<int(const char* path, struct statvfs* out)> stat_fs = ::statvfs;
  std::function<int(const char* path, int mode)> access_path = ::access;
  std::function<bool(const std::string& device)> is_removable = [](const std::string& device) {
    return IsRemovableBlockDevice(device);
  };
};

struct Volume {
  std::string mount_point;     // as in the mount table, no trailing "/" except for "/"
  std::uint64_t free_bytes = 0;  // available to an unprivileged user
  bool removable = false;        // on a disk the kernel counts as removable
};

// Entries of a mount table in the /proc/self/mounts format (octal escapes decoded).
std::vector<MountEntry> ParseMounts(std::string_view text);

// The mount table of source.mounts_path; empty when it cannot be read.
std::vector<MountEntry> ReadMounts(const MountSource& source = {});

// True for file-system types that live on a local disk (ext4, xfs, btrfs, vfat, ...).
bool IsLocalDiskType(std::string_view fs_type);

// Mounted local disk file systems that are not read-only and whose free space can be read,
// in mount-table order. Whether the user may write there is the caller's question.
std::vector<Volume> ListLocalVolumes(const MountSource& source = {});

// The mount point of the entry that holds path (links in the part of it that exists are
// resolved first): the longest mount point that equals the path or is a parent of it; empty
// when none does.
std::string MountPointContaining(const std::string& path, const std::vector<MountEntry>& mounts);

}  // namespace platform

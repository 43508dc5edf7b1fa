/*
 * Checks mount handling against a made-up table. ParseMounts decodes octal escapes and the ro
 * flag. ListLocalVolumes goes through a MountSource whose statfs, access and removable checks the
 * test replaces with its own. IsRemovableBlockDevice reads a fake /sys/class/block.
 * MountPointContaining finds the deepest mount point holding a path. A last test reads the live
 * system table.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"

using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// "\\040" stands for a space in a mount point. The last line has too few fields and is dropped,
// which leaves 11 entries. /dev/sdb1 appears twice, at a mount point and at a folder below it.
constexpr char kMounts[] =
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "/dev/sda2 / ext4 rw,relatime 0 0\n"
    "tmpfs /tmp tmpfs rw,nosuid,nodev 0 0\n"
    "/dev/sdb1 /mnt/big\\040disk xfs rw,noatime 0 0\n"
    "/dev/sdc1 /mnt/cdrom iso9660 ro,nosuid 0 0\n"
    "/dev/sdd1 /mnt/backup ext4 ro,relatime 0 0\n"
    "/dev/sde1 /mnt/locked btrfs rw 0 0\n"
    "/dev/sdf1 /mnt/broken ext4 rw 0 0\n"
    "/dev/sdg1 /media/usb vfat rw,uid=1000 0 0\n"
    "server:/export /mnt/nfs nfs4 rw 0 0\n"
    "/dev/sdb1 /mnt/big\\040disk/inner ext4 rw 0 0\n"
    "garbage-line\n";

TEST(ParseMounts, DecodesEscapesAndReadsTheReadOnlyFlag) {
  const std::vector<platform::MountEntry> entries = platform::ParseMounts(kMounts);
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[3].device, "/dev/sdb1");
  EXPECT_EQ(entries[3].mount_point, "/mnt/big disk");
  EXPECT_EQ(entries[3].fs_type, "xfs");
  EXPECT_FALSE(entries[3].read_only);
  EXPECT_TRUE(entries[4].read_only);
  EXPECT_TRUE(entries[5].read_only);
  EXPECT_FALSE(entries[0].read_only) << "\"rw\" options never read as \"ro\"";
  // Backslash and tab arrive as the octal escapes "\\134" and "\\011".
  EXPECT_EQ(platform::ParseMounts("a /x\\134y\\011z ext4 rw 0 0\n")[0].mount_point, "/x\\y\tz");
}

// Free bytes are f_bavail times f_frsize: "/" gives 100 × 4096 = 409600, "/mnt/big disk" gives
// 5000000000 × 4096 = 20480000000000, and "/media/usb" gives 10 × 512 = 5120. The result follows
// the order of the table.
TEST(ListLocalVolumes, KeepsDiskFileSystemsWithReadableFreeSpaceAndTellsTheRemovableOnes) {
  platform::MountSource source;
  source.mounts_path = WriteFile(TestDir() + "mounts", kMounts);
  const std::map<std::string, std::pair<unsigned long, unsigned long>> space = {
      {"/", {100, 4096}},
      {"/mnt/big disk", {5000000000ul, 4096}},
      {"/mnt/locked", {1, 1}},
      {"/media/usb", {10, 512}},
      {"/mnt/big disk/inner", {7, 1024}},
      {"/tmp", {999999999, 4096}},
  };
  // Mount points that are missing from the map fail statfs with -1 and so drop out; "/tmp" is in
  // the map yet still drops out, so it is not left out for lack of space.
  source.stat_fs = [&](const char* path, struct statvfs* out) {
    auto it = space.find(path);
    if (it == space.end()) return -1;
    *out = {};
    out->f_bavail = it->second.first;
    out->f_frsize = it->second.second;
    out->f_bsize = 1;  // the fragment size counts, not the block size
    return 0;
  };
  // Every access check fails, yet volumes are still listed, so being writable does not filter
  // them.
  source.access_path = [](const char*, int) { return -1; };  // writing is the caller's question
  source.is_removable = [](const std::string& device) { return device == "/dev/sdg1"; };

  struct Found {
    std::string mount_point;
    std::uint64_t free_bytes;
    bool removable;
    bool operator==(const Found&) const = default;
  };
  std::vector<Found> found;
  for (const platform::Volume& volume : platform::ListLocalVolumes(source))
    found.push_back({volume.mount_point, volume.free_bytes, volume.removable});
  // Both /dev/sdb1 mounts are kept, and only /media/usb is removable, as is_removable says.
  const std::vector<Found> expected = {
      {"/", 409600, false},
      {"/mnt/big disk", 20480000000000ull, false},
      {"/mnt/locked", 1, false},
      {"/media/usb", 5120, true},
      {"/mnt/big disk/inner", 7168, false},
  };
  EXPECT_EQ(found, expected);
}

// A mount table that cannot be read gives an empty list, not an error.
TEST(ListLocalVolumes, IsEmptyWithoutAMountTable) {
  platform::MountSource source;
  source.mounts_path = TestDir() + "missing";
  EXPECT_TRUE(platform::ListLocalVolumes(source).empty());
}

// A /sys/class/block of the test's own: links into a device tree where partitions sit
// in their disk's folder, as the kernel lays it out.
TEST(IsRemovableBlockDevice, ReadsTheDisksFlagAlsoForItsPartitions) {
  const std::string sys = TestDir() + "sys/";
  const std::string devices = sys + "devices/pci0000:00/";
  // Only the disk's folder has a "removable" file; a partition such as sdb1 has a "partition" file
  // instead, so its answer must come from the disk folder above it.
  WriteFile(devices + "usb1/block/sdb/removable", "1\n");
  WriteFile(devices + "usb1/block/sdb/sdb1/partition", "1\n");
  WriteFile(devices + "ata1/block/sda/removable", "0\n");
  WriteFile(devices + "ata1/block/sda/sda2/partition", "2\n");
  WriteFile(sys + "devices/virtual/block/dm-0/removable", "0\n");
  std::filesystem::create_directories(sys + "class/block");
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"sdb", "usb1/block/sdb"}, {"sdb1", "usb1/block/sdb/sdb1"}, {"sda", "ata1/block/sda"},
           {"sda2", "ata1/block/sda/sda2"}}) {
    std::filesystem::create_directory_symlink("../../devices/pci0000:00/" + target, sys + "class/block/" + name);
  }
  std::filesystem::create_directory_symlink("../../devices/virtual/block/dm-0", sys + "class/block/dm-0");

  // A device with no /sys entry, an NFS source and a name outside /dev all count as not removable.
  const std::pair<const char*, bool> cases[] = {
      {"/dev/sdb", true}, {"/dev/sdb1", true}, {"/dev/sda", false}, {"/dev/sda2", false},
      {"/dev/dm-0", false}, {"/dev/nosuch1", false}, {"server:/export", false}, {"tank/home", false},
  };
  for (const auto& [device, removable] : cases)
    EXPECT_EQ(platform::IsRemovableBlockDevice(device, sys + "class/block"), removable) << device;
}

// Matching goes by whole path parts: "/mnt/big disk2/x" falls to "/", not to "/mnt/big disk".
// Paths that do not exist still match, and a relative path gives an empty string.
TEST(MountPointContaining, TakesTheLongestMountPointThatHoldsThePath) {
  const std::vector<platform::MountEntry> entries = platform::ParseMounts(kMounts);
  const std::pair<const char*, const char*> cases[] = {
      {"/nonexistent-root-entry/Documents", "/"},
      {"/mnt/big disk", "/mnt/big disk"},
      {"/mnt/big disk/a/b", "/mnt/big disk"},
      {"/mnt/big disk/inner/x", "/mnt/big disk/inner"},
      {"/mnt/big disk2/x", "/"},
      {"/mnt/nfs/home", "/mnt/nfs"},
  };
  for (const auto& [path, mount_point] : cases)
    EXPECT_EQ(platform::MountPointContaining(path, entries), mount_point) << path;
  EXPECT_EQ(platform::MountPointContaining("relative/path", entries), "");
}

// The path goes through the link and resolves to target, so target is returned rather than the
// link's own entry.
TEST(MountPointContaining, ResolvesLinksOfExistingPaths) {
  const std::string target = TestDir() + "on-the-disk";
  std::filesystem::create_directories(target);
  std::filesystem::create_directory_symlink(target, TestDir() + "link");
  std::vector<platform::MountEntry> entries = {{"/dev/a", "/", "ext4", false},
                                               {"/dev/b", TestDir() + "link", "ext4", false},
                                               {"/dev/c", target, "xfs", false}};
  EXPECT_EQ(platform::MountPointContaining(TestDir() + "link/sub", entries), target);
}

// Every running system has a root mount, so ReadMounts must list "/".
TEST(ReadMounts, ReadsThisSystemsTable) {
  bool has_root = false;
  for (const platform::MountEntry& entry : platform::ReadMounts()) has_root |= entry.mount_point == "/";
  EXPECT_TRUE(has_root);
}

}  // namespace

#pragma once
// The folders 7-Zip packs a package's files from, so that one 7-Zip run stores every one of
// them under the name it is to have and reads nothing else. The tree holds real folders and
// the very files the walk checked: each regular file is hard-linked into the tree, so a
// name swapped afterwards (for a FIFO, a device, a link out) cannot reach 7-Zip, and the
// tree costs no data blocks to make or remove. A file that cannot be hard-linked (another
// file system, a file the system does not let us link) is held open while 7-Zip runs and
// given to it through this process's /proc entry of that descriptor; beyond the
// descriptors the program can spare (a quarter of its limit) such files are copied in.
// Texts (the plain task files) are files of memory reached the same way: they never reach
// a disk and end with Release or with the process, however it ends.
//
// A folder is mirrored by one walk that follows links only where the walk stays finite and
// inside the bound it was given: a link inside it to a file or folder still inside the bound
// is followed (its target is packed under the link's name, as a folder would be), while a
// link out of the bound, a link to a folder that holds it or is open higher up the walk (a
// loop), a dangling or looping link, a FIFO, a device, a socket and the programs' own
// temporary files are left out, each with a log line. An entry that cannot even be examined
// (a name too long, no permission) fails the tree: the package must not go out without it.
//
// Threads: any, one at a time per tree (the package builder's, whichever thread packs); one
// tree per package, in the package's private staging folder (removed with it, after the
// tree). AddAll runs trees of its own on threads of its own and joins them before it returns.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

class PackingTree {
 public:
  enum class Result {
    kDone,
    kLeftOut,  // source itself is left out (logged), nothing was added
    kFailed,
    kStopped,
  };

  // root: an existing private folder; stop ends a walk between entries. share: how many
  // trees share the descriptors the program can spare (AddAll's).
  PackingTree(std::string root, std::stop_token stop, std::size_t share = 1);
  // Releases what Release does, then gives the owner back write access to the folders
  // Finish restricted, so that the staging folder can be removed.
  ~PackingTree();
  PackingTree(const PackingTree&) = delete;
  PackingTree& operator=(const PackingTree&) = delete;

  // Makes source (a regular file or a folder, links followed) appear below root as
  // `stored`: a file as the file itself (see above), a folder as a real folder mirrored
  // from it. Links are followed only to places inside the folder bound; a source outside
  // it is left out. An entry already at `stored` (a text placed there, the same file
  // twice) stays. kFailed sets failure to a line naming the entry and the reason.
  Result Add(const std::string& source, const std::string& stored, const std::string& bound, std::string& failure);

  // One source of AddAll and where it goes.
  struct Item {
    std::string source;
    std::string stored;
  };
  // Add of each item, all with the same bound, several at a time when there are many
  // (trees of their own on threads of their own, over the same folder). Results in the
  // order of the items, with failures beside them; items a stop came before stay
  // kStopped.
  std::vector<Result> AddAll(const std::vector<Item>& items, const std::string& bound,
                             std::vector<std::string>& failures);

  // Makes text appear below root as the file `stored`, with the permissions and times of
  // `like`: a file of memory, never on a disk. False, with failure set, when it cannot.
  bool AddText(const std::string& stored, const std::string& text, const struct stat& like, std::string& failure);

  // Gives every mirrored folder the permissions and times of its source, as 7-Zip stores
  // them with the folder's entry. After the last Add.
  void Finish();

  // Closes every file held for 7-Zip (the texts, the files reached through /proc), which
  // leaves their entries in the tree leading nowhere: once 7-Zip has ended.
  void Release();

 private:
  struct Mirrored {
    std::string path;  // in the tree
    struct stat source;
  };
  enum class Placed { kPlaced, kNotAFile, kLeftOut, kFailed };
  // A bound's real path and its open folder.
  struct Bound {
    std::string real;
    platform::UniqueFd folder;
  };

  Result Mirror(const std::string& folder, const struct stat& status, const std::string& stored,
                const std::string& bound, std::vector<struct stat>& open, std::string& failure);
  Result AddEntry(const std::string& folder, const std::string& name, const std::string& stored,
                  const std::string& bound, std::vector<struct stat>& open, std::string& failure);
  // The road without links on the way: source inside bound, placed from its folder.
  // kNotAFile when it is a folder or a link, or the way holds a link: for Add's other road.
  Placed AddFromBound(const std::string& source, const std::string& stored, const std::string& bound,
                      std::string& failure);
  // Places the regular file `name` of the folder open as folder_fd (or a full path with
  // AT_FDCWD) at `stored`. kNotAFile, with nothing placed, for a folder or a link.
  Placed PlaceFile(int folder_fd, const std::string& name, const std::string& shown, const std::string& stored,
                   std::string& failure);
  // PlaceFile's road for a file that cannot be hard-linked into tree_folder.
  Placed HoldFile(int folder_fd, const std::string& name, const std::string& shown, int tree_folder,
                  const std::string& stored, std::string& failure);
  const Bound* BoundOf(const std::string& bound);
  // The tree folder of `stored`'s parent, made when missing; -1 (failure set) when it cannot.
  int TreeFolderOf(const std::string& stored, std::string& failure);
  std::string StagingFailure(const std::string& stored, int error) const;

  std::string root_;
  platform::UniqueFd root_fd_;
  std::stop_token stop_;
  std::vector<Mirrored> mirrored_;
  std::map<std::string, Bound> bounds_;
  // The folders of recent entries, in the tree and below their bound: a few, reused while
  // the entries stay in the same folders.
  std::vector<std::pair<std::string, platform::UniqueFd>> tree_folders_;
  std::vector<std::pair<std::string, platform::UniqueFd>> source_folders_;
  std::vector<platform::UniqueFd> held_;
  std::size_t held_limit_;
  std::vector<std::unique_ptr<PackingTree>> parts_;  // AddAll's trees
  bool finished_ = false;
};

#pragma once
// The folders 7-Zip packs a package's files from, so that one 7-Zip run stores every one of
// them under the name it is to have and reads nothing else. The tree holds real folders and,
// for regular files, links to them (7-Zip follows a link to a file and stores the file); the
// plain text of task files lies there at their paths. 7-Zip therefore never meets a link to
// a folder, a special file or a dangling link: what the tree leaves out it never reads.
//
// A folder is mirrored by one walk that follows links only where the walk stays finite and
// inside the bound it was given: a link inside it to a file or folder still inside the bound
// is followed (its target is packed under the link's name, as a folder would be), while a
// link out of the bound, a link to a folder that holds it or is open higher up the walk (a
// loop), a dangling or looping link, a FIFO, a device, a socket and the programs' own
// temporary files are left out, each with a log line. An entry that cannot even be examined
// (a name too long, no permission) fails the tree: the package must not go out without it.
//
// Threads: the packing worker; one tree per package, in the package's private staging
// folder (removed with it, after the tree).

#include <sys/stat.h>

#include <stop_token>
#include <string>
#include <vector>

class PackingTree {
 public:
  enum class Result {
    kDone,
    kLeftOut,  // source itself is left out (logged), nothing was added
    kFailed,
    kStopped,
  };

  // root: an existing private folder; stop ends a walk between entries.
  PackingTree(std::string root, std::stop_token stop);
  // Gives the owner back write access to the folders Finish restricted, so that the
  // staging folder can be removed.
  ~PackingTree();
  PackingTree(const PackingTree&) = delete;
  PackingTree& operator=(const PackingTree&) = delete;

  // Makes the folders of `stored` (a path below root) and returns the path the staged text
  // of a file is to be written to; empty when a folder cannot be made. A file staged there
  // stays in place of what Add would put there.
  std::string StagePath(const std::string& stored);

  // Makes source (a regular file or a folder, links followed) appear below root as
  // `stored`: a file as a link to it, a folder as a real folder mirrored from it (see
  // above). Links are followed only to places inside the folder bound; a source outside it
  // is left out. kFailed sets failure to a line naming the entry and the reason.
  Result Add(const std::string& source, const std::string& stored, const std::string& bound, std::string& failure);

  // Gives every mirrored folder the permissions and times of its source, as 7-Zip stores
  // them with the folder's entry. After the last Add.
  void Finish();

 private:
  struct Mirrored {
    std::string path;  // in the tree
    struct stat source;
  };

  Result Mirror(const std::string& folder, const struct stat& status, const std::string& stored,
                const std::string& bound, std::vector<struct stat>& open, std::string& failure);
  Result AddEntry(const std::string& folder, const std::string& name, const std::string& stored,
                  const std::string& bound, std::vector<struct stat>& open, std::string& failure);
  bool MakeParents(const std::string& stored);
  bool Link(const std::string& target, const std::string& stored, std::string& failure) const;

  std::string root_;
  std::stop_token stop_;
  std::vector<Mirrored> mirrored_;
  bool finished_ = false;
};

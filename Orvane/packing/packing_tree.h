#pragma once
// The folder 7-Zip packs a package's store files from, so that one 7-Zip run stores every
// one of them under its path relative to the data folder: the plain text of task files lies
// there at their paths, everything else is a link into the data folder (7-Zip follows
// links). Links sit as high as no staged file lies below them, so a package without task
// files is a single link to the application's folder.
//
// Threads: the packing worker; one tree per package, in the package's private staging
// folder (removed with it).

#include <set>
#include <string>

class PackingTree {
 public:
  // data_folder: absolute; root: an empty private folder.
  PackingTree(std::string data_folder, std::string root);

  const std::string& root() const { return root_; }

  // Makes the folders of the store file `relative` ("<appID>/<version>/...") below root and
  // returns the path its staged text is to be written to; empty when a folder cannot be
  // made. Every file is staged before the first Add.
  std::string StagePath(const std::string& relative);

  // Makes `relative`, a file or folder of the data folder (no "/" at the end), reachable
  // below root: through a link, or, for a folder that holds a staged file, as a folder of
  // links to its entries. False when a link cannot be made.
  bool Add(const std::string& relative);

 private:
  bool Link(const std::string& relative) const;
  bool Fill(const std::string& folder) const;

  std::string data_folder_;
  std::string root_;
  std::set<std::string> made_folders_;  // relative; every folder above a staged file
};

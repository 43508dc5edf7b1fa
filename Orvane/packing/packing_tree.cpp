#include "Orvane/packing/packing_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

PackingTree::PackingTree(std::string data_folder, std::string root)
    : data_folder_(std::move(data_folder)), root_(std::move(root)) {}

std::string PackingTree::StagePath(const std::string& relative) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    const std::string folder = relative.substr(0, slash);
    if (made_folders_.contains(folder)) continue;
    if (mkdir((root_ + "/" + folder).c_str(), 0700) != 0 && errno != EEXIST) return {};
    made_folders_.insert(folder);
  }
  return root_ + "/" + relative;
}

bool PackingTree::Add(const std::string& relative) {
  for (std::size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
    const std::string prefix = relative.substr(0, slash);
    if (!made_folders_.contains(prefix)) return Link(prefix);
    if (slash == std::string::npos) return Fill(prefix);
  }
}

// A staged file, or an entry linked before, is there already.
bool PackingTree::Link(const std::string& relative) const {
  const std::string path = root_ + "/" + relative;
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 || symlink((data_folder_ + "/" + relative).c_str(), path.c_str()) == 0;
}

bool PackingTree::Fill(const std::string& folder) const {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((data_folder_ + "/" + folder).c_str()), closedir);
  if (!dir) return false;
  bool ok = true;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = folder + "/" + name;
    ok = (made_folders_.contains(child) ? Fill(child) : Link(child)) && ok;
  }
  return ok;
}

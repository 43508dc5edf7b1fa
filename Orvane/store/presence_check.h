#pragma once
// The store's "verify" for many names of one request: each answer is that of
// LocalDataStore::Exists, but the data folder is opened and resolved once for the whole
// request instead of once per name, and a name whose path crosses no link costs one
// system call.
//
// Threads: a check belongs to the thread that made it; the router makes one per request
// on "kThreadMisc". It holds the data folder open while it lives.

#include <string>

#include "Orvane/store/local_data_store.h"
#include "common/pathcheck/safe_path.h"
#include "platform/unique_fd.h"

class PresenceCheck {
 public:
  // data_folder: the store's data folder (no trailing separator).
  explicit PresenceCheck(std::string data_folder);

  // LocalDataStore::Exists: true when the names are accepted and something exists there
  // (a folder counts, links are followed) inside the data folder; a refused name, and one
  // of the programs' own temporary files, counts as missing.
  bool Exists(const LocalDataStore::Place& place, const std::string& fileName) const;

 private:
  std::string data_folder_;
  FolderBoundary boundary_;    // the data folder, resolved once
  platform::UniqueFd folder_;  // the data folder opened as a path, for lookups below it
};

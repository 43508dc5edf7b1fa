#pragma once
// Where downloaded archives are unpacked before any of their data reaches the store or the
// folder the page named: a private staging folder, and the move of what it holds into
// place. An archive that cannot be unpacked is dropped with its staging folder, so it never
// replaces a good file.
//
// Threads: any; a staging folder belongs to the one job that made it.

#include <string>

#include "platform/owned_entry.h"

// What downloads work in belongs to the running program that made it (platform::OwnedEntry),
// so a start can remove what a killed run left without touching what another running
// instance (another alias, the same user) is writing. What their making locks: the
// staging folder (below), made when missing.
std::string DownloadOwnersLock(const std::string& temp_folder);

// A fresh private sub-folder "job-XXXXXX" (0700) of the staging folder
// "64477803-FBE6-4513-8500-9298DB2358D1" in the temporary folder (its name is fixed), so
// jobs that run side by side never unpack into each other's files. It is owned while the
// object lives and removed with everything left in it when the object ends; the staging
// folder itself stays.
class StagingFolder {
 public:
  // temp_folder: the private temporary folder, ending with "/" (GetTempDirectory).
  explicit StagingFolder(const std::string& temp_folder);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // The folder without a trailing "/"; empty when it could not be made.
  const std::string& path() const { return folder_.path(); }

 private:
  platform::OwnedEntry folder_;
};

// Removes what killed runs left of their downloads and that no running program owns: the
// staging folder's "job-*" folders, and the data folder's archives "down_load_XXXXX.zip"
// and partial downloads "down_load_XXXXX.zip.tmp~". Result: how many were removed.
std::size_t RemoveDownloadLeftovers(const std::string& temp_folder, const std::string& data_folder);

// Moves every entry of folder into destination, which is made with its parents when
// missing: files replace files, folders merge, a file and a folder never replace each
// other, links are moved, never followed (platform::MovePath). False when something stayed
// behind or destination cannot be made.
bool MoveContentInto(const std::string& folder, const std::string& destination);

#pragma once
// Which files a "buildLocalData" or "pushLocalData" request packs, decided before any
// packing is posted: repeated paths are dropped, store paths are listed relative to the
// data folder, and every path that cannot be packed is reported as missing.
//
// Threads: any; no state (a plan may create the placeholder file).

#include <string>
#include <vector>

#include "Orvane/packing/package_builder.h"

// The placeholder packed when a request names no file, created empty in the version folder.
inline constexpr char kPlaceholderName[] = "_dummy.txt";

struct PackagePlan {
  std::vector<PackageEntry> entries;  // in request order
  std::vector<std::string> missing;   // as the page gave them, in request order
};

// file_names must be as long as local_paths. Paths lose their "." components after "\\"
// became "/". An absolute path is packed as it is; any other path names the file
// "<data_folder>/<appID>/<version>/<path>" and is listed as "<appID>/<version>/<path>" (the
// empty path: the version folder, whole). A path is missing when that file is neither a
// regular file nor a folder (links followed: missing, a FIFO, a device), the path checker
// refuses the names, the application id is not one plain name, or the path as given or as
// listed holds control characters or starts or ends with a blank or a quote (7-Zip drops
// those from a list line). A path listed before under the same file name is dropped. File
// names lose surrounding blanks and control characters below 30. With no paths, the empty
// file "_dummy.txt" is made in the version folder when that folder exists, and planned
// alone.
PackagePlan PlanPackage(const std::string& data_folder, const std::string& appID, int version,
                        const std::vector<std::string>& local_paths, const std::vector<std::string>& file_names);

// The files of a push: as PlanPackage without copies, except that every path names a file
// of the version folder (an absolute path is refused as missing, never packed as it is)
// and an empty list plans nothing.
PackagePlan PlanPushPackage(const std::string& data_folder, const std::string& appID, int version,
                            const std::vector<std::string>& local_paths);

#pragma once
// Builds the zip package of application data that "buildLocalData" uploads, and the
// archive of a whole folder that "buildTrainingData" uploads.
//
// A package holds the listed files of the data folder under their paths relative to it
// ("<appID>/<version>/<path>"), files named by an absolute path or copied under a name
// the page gave at the archive's root, and the build marker "_lmdev.bt.txt" (the time of
// the build) at the root as well, all in one 7-Zip run. 7-Zip packs from a tree in a
// private staging folder (PackingTree) that holds the very files the walk checked (hard
// links, where it can), so it reads nothing else: inside a packed folder it never follows
// a link out of the data folder (out of the packed folder for one named by an absolute
// path and for PackFolder) nor round a loop, and never meets a special file (FIFO, device,
// socket), a dangling link or a temporary file of the programs, which are left out and
// logged; an entry that cannot be examined fails the package. Task files are packed as
// plain JSON: their decrypted text lies in files of memory that end as soon as 7-Zip does
// (or with the process), never on a disk; the store is never touched.
//
// The staging folder belongs to the running program while it lives, and is removed off
// the packing thread once the package is done, so neither the answer nor the upload waits
// for it; what a killed run left is removed at the next start (RemovePackingLeftovers).
//
// A requested stop (the builder's stop token, the program's quit) ends the staging between
// files and a running 7-Zip; the call then removes what it began (half archive, list file,
// staging folder) and gives kProcessStopped. A failed 7-Zip run leaves no archive either.
//
// Threads: any, one package at a time: the list file and the marker are shared by the
// packages of an application (the program packs on "kThreadMisc" only, where
// CommandContext checks it). RemoveArchive and RemovePackingLeftovers on any thread.

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

class PackingTree;

// One file of a package.
struct PackageEntry {
  std::string listed;  // relative to the data folder, or absolute
  std::string name;    // name (without extension) of a copy to pack instead; empty: none
};

class PackageBuilder {
 public:
  struct Folders {
    std::string archiver;  // the 7-Zip program
    std::string data;      // the data folder: 7-Zip's working folder, holds the list file
    std::string temp;      // the private temporary folder, ending with "/"
    std::string zip_work;  // where archives are made
  };

  // stop: what ends packing early.
  explicit PackageBuilder(Folders folders, std::stop_token stop = {});

  // Packs the entries and the build marker into "<zip_work>/zipXXXXXX.tmp<appID>.zip".
  // Task files among the relative entries (last component exactly "task.json") are
  // decrypted with task_key; one that cannot be read or does not decrypt is packed as
  // stored, one whose plain text cannot be staged fails the package (output says which).
  // A copy (the file itself under the name given, links followed) that cannot be made or
  // whose name is not usable (IsUsableCopyName) is logged and left out. archive receives the archive's path (empty when none was named), output
  // 7-Zip's output. Result: 7-Zip's exit code (0 success; see SevenZip), -1 when the
  // package could not be prepared (output then names the entry and the reason when one
  // was at fault). archive is empty unless the result is 0.
  int PackFiles(const std::vector<PackageEntry>& entries, const std::string& appID, const std::string& task_key,
                std::string& archive, std::string& output) const;

  // Packs the folder, whole but for what PackingTree leaves out, into
  // "<zip_work>/zipXXXXXX.tmp<suffix>";
  // a relative folder is resolved against the data folder and keeps that path in the
  // archive. Same results.
  int PackFolder(const std::string& folder, const std::string& suffix, std::string& archive,
                 std::string& output) const;

  // Removes an archive made here and the empty file that reserved its name, once it has
  // served (uploaded, pushed) or was given up.
  void RemoveArchive(const std::string& archive) const;

  // The marker's path, "<temp>_lmdev.bt.txt". It stays after packing.
  std::string MarkerPath() const;

 private:
  // "<zip_work>/zipXXXXXX.tmp" + suffix, with nothing at that path; empty on failure.
  std::string NewArchivePath(const std::string& suffix) const;
  // After a 7-Zip run that did not succeed (stopped or failed): removes what it left of the
  // archive and the archive's reserved name, clears archive.
  void RemoveFailedArchive(int code, std::string& archive) const;
  // PackFiles' work in its staging folder: places the entries in the tree and runs 7-Zip
  // over them into archive, with list_file as 7-Zip's list. Same results.
  int PackStaged(const std::vector<PackageEntry>& entries, const std::string& task_key,
                 const std::string& staging_folder, const std::string& list_file, const std::string& archive,
                 std::string& output) const;
  // Places the entries in tree (in staging_folder) and appends their lines to list, the
  // marker's aside. Result: 0, -1 or kProcessStopped, as PackFiles'.
  int StageEntries(const std::vector<PackageEntry>& entries, const std::string& task_key,
                   const std::string& staging_folder, PackingTree& tree, std::string& list,
                   std::string& output) const;

  Folders folders_;
  std::stop_token stop_;
};

// Removes the staging folders "packXXXXXX" in the private temporary folder (ending with
// "/") that no running program owns: what killed runs left. Result: how many were removed.
std::size_t RemovePackingLeftovers(const std::string& temp_folder);

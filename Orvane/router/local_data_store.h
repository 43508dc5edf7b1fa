#pragma once
// The local data store: "<data folder>/<application id>/<version>/<file name>", with
// "task.json" files kept encrypted under their application's key. Used by "setLocalData"
// and by the synchronous file edit; every name from the page passes the shared path
// checker, and a refused name touches nothing.

#include <optional>
#include <string>

#include "Orvane/router/request_records.h"

class eJSRouteCmd;

class LocalDataStore {
 public:
  // One file of the store as a request names it.
  struct File {
    std::string path;       // full path; the version folder (ending with "/") for an empty name
    std::string extension;  // FileExtension of the full path
    bool text = false;      // travels as text, not Base64
    bool task = false;      // a "task.json", kept encrypted
  };

  // What a copy does with "task.json" files.
  enum class TaskFiles { kCopyBytes, kReencryptForTarget };

  // Reads the data folder and the task-file keys from the router, which must outlive it.
  explicit LocalDataStore(const eJSRouteCmd& router) : router_(router) {}

  // The file of appID/version/fileName; nothing when the names are refused.
  std::optional<File> Locate(const std::string& appID, int version, const std::string& fileName) const;

  // "set": creates the missing folders and writes the row (task files encrypted, other
  // binary files from their Base64 payload).
  void Write(const _LocalData& request) const;

  // "get": a text file's text (a task file decrypted with appID's key unless it is plain
  // JSON; one that does not decrypt reads as empty text) or a binary file's Base64. False
  // when the file cannot be read.
  bool ReadRow(const File& file, const std::string& appID, std::string& row) const;

  // "delete": the file, or the whole folder it names.
  void Delete(const _LocalData& request) const;

  // "copy": the file or, for an empty name, the whole version folder to the application
  // and version of "to". A copy onto itself is a no-op.
  void Copy(const _LocalData& request, TaskFiles task_files) const;

  // "external_copy": the file or folder at the absolute path in "fileRow" into the
  // application and version of "to" (as "fileName", or the folder's content when empty).
  void ExternalCopy(const _LocalData& request) const;

 private:
  // Re-encrypts the bytes of a task file from one application's key to another's. Plain
  // JSON and text that does not decrypt stay as they are, so nothing is ever emptied.
  std::string Reencrypt(const std::string& stored, const std::string& from_appID, const std::string& to_appID) const;
  void CopyTaskFile(const std::string& source, const std::string& target, const std::string& from_appID,
                    const std::string& to_appID) const;

  const eJSRouteCmd& router_;
};

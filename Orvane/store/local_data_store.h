#pragma once
// The local data store: "<data folder>/<application id>/<version>/<file name>", with
// "task.json" files kept encrypted under their application's key. Used by the page's
// store commands and by the synchronous file edit; every name from the page passes the
// shared path checker, and a refused name touches nothing.
//
// Threads: any. A store holds only its two values, so each caller makes its own; calls
// on one file from two threads at once are the callers' to order.

#include <optional>
#include <string>
#include <utility>

class LocalDataStore {
 public:
  // One file of the store as a request names it.
  struct File {
    std::string path;       // full path; the version folder (ending with "/") for an empty name
    std::string extension;  // FileExtension of the full path
    bool text = false;      // travels as text, not Base64
    bool task = false;      // a "task.json", kept encrypted
  };

  // One version folder of one application.
  struct Place {
    std::string appID;
    int version = 0;
  };

  // What a copy does with "task.json" files.
  enum class TaskFiles { kCopyBytes, kReencryptForTarget };

  // data_folder: "<data root>orvane" (no trailing separator); task_key_suffix: the four
  // characters that follow the application id in task-file keys.
  LocalDataStore(std::string data_folder, std::string task_key_suffix)
      : data_folder_(std::move(data_folder)), task_key_suffix_(std::move(task_key_suffix)) {}

  const std::string& data_folder() const { return data_folder_; }

  // The file of appID/version/fileName; nothing when the names are refused.
  std::optional<File> Locate(const std::string& appID, int version, const std::string& fileName) const;

  // "set": creates the missing folders and writes the row (task files encrypted, other
  // binary files from their Base64 payload). True when the file was written.
  bool Write(const Place& place, const std::string& fileName, const std::string& fileRow) const;

  // "get": a text file's text (a task file decrypted with appID's key unless it is plain
  // JSON; one that does not decrypt reads as empty text) or a binary file's Base64. False
  // when the file cannot be read.
  bool ReadRow(const File& file, const std::string& appID, std::string& row) const;

  // "verify": true when the name is accepted and something exists there (a folder counts,
  // links are followed); a refused name, and one of the programs' own temporary files
  // (NamesOwnTemporary), counts as missing.
  bool Exists(const Place& place, const std::string& fileName) const;

  // "delete": the file, or the whole folder it names. True when nothing is left there.
  bool Delete(const Place& place, const std::string& fileName) const;

  // "copy": the file or, for an empty name, the whole version folder to the application
  // and version of `to`. A copy onto itself is a no-op. True when everything was copied.
  bool Copy(const Place& from, const Place& to, const std::string& fileName, TaskFiles task_files) const;

  // "external_copy": the file or folder at the absolute page path `source` into `to` (as
  // fileName, or the folder's content when the name is empty). True when it was copied.
  bool ExternalCopy(const std::string& source, const Place& to, const std::string& fileName) const;

 private:
  std::string TaskKey(const std::string& appID) const;
  // Re-encrypts the bytes of a task file from one application's key to another's. Plain
  // JSON and text that does not decrypt stay as they are, so nothing is ever emptied.
  std::string Reencrypt(const std::string& stored, const std::string& from_appID, const std::string& to_appID) const;
  bool CopyTaskFile(const std::string& source, const std::string& target, const std::string& from_appID,
                    const std::string& to_appID) const;

  std::string data_folder_;
  std::string task_key_suffix_;
};

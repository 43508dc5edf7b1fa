#pragma once
// The 7-Zip command-line program run as a hidden child: packing the files of a list
// file, packing named files or folders, and unpacking an archive.
//
// Every command is an argument vector (no shell, no PATH search). Archives are always
// zip files under their exact name (-tzip -sae: 7-Zip appends no extension), names are
// never wildcards (-spd), list files and console output are UTF-8, and operands that
// may come from outside follow "--", so a name such as "-sdel" or "@list" is only a
// name. Relative names are resolved against the working folder.
//
// Threads: any; each call blocks until the program has ended, or until its stop token is
// requested: the child then gets SIGTERM, SIGKILL half a second later, and the call gives
// kProcessStopped (what the child left is the caller's to remove). Holds two texts and the
// token.

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class SevenZip {
 public:
  // program: absolute path of the 7-Zip program (GetArchiverPath); working_folder: where
  // the child runs; stop: what ends a run early (the program's quit).
  SevenZip(std::string program, std::string working_folder, std::stop_token stop = {});

  // Adds the files named by list_file (one per line, UTF-8) to the archive, creating it
  // when missing. archive and list_file must be absolute paths. Entries named by a
  // relative path keep that path in the archive; absolute ones keep their file name.
  // 7-Zip follows links and reads whatever it meets inside a listed folder: callers give it
  // only what it may read (PackingTree).
  int PackList(const std::string& archive, const std::string& list_file, std::string& output) const;

  // Adds files or whole folders to the archive, creating it when missing.
  int Pack(const std::string& archive, const std::vector<std::string>& paths, std::string& output) const;

  // Unpacks every entry into destination, overwriting files of the same name.
  int Unpack(const std::string& archive, const std::string& destination, std::string& output) const;

  // Each command's result is the program's exit code (0 success, 1 warnings such as an
  // unreadable file, 2 and above errors), 0 when it was killed, -1 for another signal,
  // -errno when it could not be started (-2 when the program is missing), kProcessStopped
  // when the stop token ended it or was requested before the start. Its standard
  // output and error are appended to output.

 private:
  int Run(std::vector<std::string> arguments, std::string& output) const;

  std::string program_;
  std::string working_folder_;
  std::stop_token stop_;
};

// SevenZip::PackList run on a thread of its own, so that 7-Zip starts while its list file
// is still being made: it waits at the list's open until the list is whole
// (platform::GatedFile). Wait gives the run's result and output; a run dropped before Wait
// is stopped (as its stop token would) and waited for.
//
// Threads: the owner's; one Wait.
class SevenZipListRun {
 public:
  // As SevenZip(program, working_folder, stop).PackList(archive, list_file, ...); started()
  // is false when no thread could be made for it.
  SevenZipListRun(std::string program, std::string working_folder, const std::stop_token& stop, std::string archive,
                  std::string list_file);
  ~SevenZipListRun();
  SevenZipListRun(const SevenZipListRun&) = delete;
  SevenZipListRun& operator=(const SevenZipListRun&) = delete;

  bool started() const { return thread_.joinable(); }
  // The run's result (as PackList's); its output is appended to output.
  int Wait(std::string& output);

 private:
  struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::stop_source stop_;
  std::stop_callback<RequestStop> forward_;  // the owner's stop ends the run too
  std::string output_;
  int code_ = -1;
  std::thread thread_;
};

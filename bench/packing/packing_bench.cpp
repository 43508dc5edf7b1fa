// Package building of a generated tree (every file named in the request, as the page
// names them, and the application's encrypted task file) against 7zz run directly on the
// same files: `7zz a <archive> @<list>` with the same list (the files and a marker) and
// `7zz a <archive> <application folder>`. See bench/README.md.
//
//   packing_bench [--mib 500] [--files 500] [--rounds 3] [--dir FOLDER]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "Orvane/packing/package_builder.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"

extern char** environ;

namespace {

using bench::Median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kApp[] = "bench.app";
constexpr char kTaskKey[] = "bench.appVq7r";

struct Options {
  int mib = 500;
  int files = 500;
  int rounds = 3;
  std::string folder;
};

Options ParseOptions(int argc, char** argv) {
  const bench::CommandLine line(argc, argv);
  Options options;
  options.mib = std::max(1, line.Count("--mib", options.mib));
  options.files = std::max(1, line.Count("--files", options.files));
  options.rounds = std::max(1, line.Count("--rounds", options.rounds));
  options.folder = line.Folder();
  return options;
}

// Files of mixed content in ten sub-folders: blocks of pseudo-random bytes alternate with
// blocks of repeated text, so the tree deflates to a little over half its size.
std::vector<std::string> WriteTree(const std::string& data, const Options& options) {
  const std::size_t file_size = static_cast<std::size_t>(options.mib) * 1024 * 1024 / options.files;
  const std::string text = "frame 0001 label=vehicle box=[12,40,88,130] score=0.97\n";
  std::uint64_t state = 88172645463325252ull;
  std::vector<std::string> relative;
  std::string bytes(file_size, '\0');
  for (int i = 0; i < options.files; ++i) {
    for (std::size_t at = 0; at < file_size; ++at) {
      if ((at / 65536) % 2 == 0) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[at] = static_cast<char>(state);
      } else {
        bytes[at] = text[at % text.size()];
      }
    }
    const std::string name = "part" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin";
    fs::create_directories(data + "/" + kApp + "/1/part" + std::to_string(i % 10));
    std::ofstream(data + "/" + kApp + "/1/" + name, std::ios::binary).write(bytes.data(), bytes.size());
    relative.push_back(std::string(kApp) + "/1/" + name);
  }
  // The application's task file, stored encrypted: the builder packs it decrypted.
  std::ofstream(data + "/" + kApp + "/1/task.json") << AesEcbEncryptToBase64("{\"steps\":[1,2,3]}", kTaskKey);
  relative.push_back(std::string(kApp) + "/1/task.json");
  return relative;
}

// `7zz a` with the builder's switches and the given operands, in the data folder, output
// to /dev/null.
bool PackDirectly(const std::string& data, const std::string& archive, const std::string& operand) {
  std::vector<std::string> argv = {kSystemArchiverPath, "a", "-tzip", "-sae", "-spd", "-scsUTF-8", "-sccUTF-8",
                                   "-bd", "-y", archive, operand};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, data.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0;
}

// Runs the builder with our standard output (where 7-Zip's output is echoed) sent to
// /dev/null.
int PackWithBuilder(const PackageBuilder& builder, const std::vector<PackageEntry>& entries, std::string& archive) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, 1);
  std::string output;
  const int code = builder.PackFiles(entries, kApp, kTaskKey, archive, output);
  dup2(saved, 1);
  close(saved);
  close(null_fd);
  return code;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits until the temporary folder holds no staging folder ("pack..."); the seconds since
// start when it was so.
double WaitForStagingRemoval(const std::string& temp_folder, Clock::time_point start) {
  const auto staged = [&] {
    for (const auto& entry : fs::directory_iterator(temp_folder)) {
      if (entry.path().filename().string().starts_with("pack")) return true;
    }
    return false;
  };
  while (staged()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::string base = options.folder + "/packing-bench-XXXXXX";
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  PackageBuilder::Folders folders{kSystemArchiverPath, base + "/data", base + "/temp/", base + "/zip_tmp"};
  for (const std::string& folder : {folders.data, folders.temp, folders.zip_work}) fs::create_directories(folder);
  fs::permissions(folders.temp, fs::perms::owner_all, fs::perm_options::replace);

  std::printf("writing %d MiB in %d files to %s\n", options.mib, options.files, base.c_str());
  std::vector<PackageEntry> entries;
  for (const std::string& relative : WriteTree(folders.data, options)) entries.push_back({relative, ""});
  const PackageBuilder builder(folders);
  // The list 7zz reads directly: the same files and a marker, as the builder lists them.
  const std::string list_file = base + "/direct_list.txt";
  const std::string marker = base + "/marker.txt";
  std::ofstream(marker) << "2026-01-01 00:00:00.000";
  {
    std::ofstream list(list_file, std::ios::binary);
    for (const PackageEntry& entry : entries) list << entry.listed << "\r\n";
    list << marker << "\r\n";
  }

  // The contestants take turns, the order turning from round to round.
  const char* const names[] = {"PackageBuilder", "7zz a @list", "7zz a folder"};
  bool failed = false;
  std::vector<double> seconds_of[3];
  for (int round = 0; round < options.rounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      const int who = (turn + round) % 3;
      sync();
      const Clock::time_point start = Clock::now();
      std::string archive = folders.zip_work + "/direct.zip";
      bool ok;
      if (who == 0) ok = PackWithBuilder(builder, entries, archive) == 0;
      else ok = PackDirectly(folders.data, archive, who == 1 ? "@" + list_file : std::string(kApp));
      const double seconds = Seconds(start);
      const double mib = ok ? static_cast<double>(fs::file_size(archive)) / (1024 * 1024) : 0;
      std::printf("round %d %-14s %6.3f s, archive %.1f MiB%s", round + 1, names[who], seconds, mib,
                  ok ? "" : " FAILED");
      // The builder removes its staging folder after it answered, off its thread: the next
      // turn starts once that is done, so that it does not share the disk with it.
      if (who == 0) std::printf(", staging gone %.2f s later", WaitForStagingRemoval(folders.temp, start) - seconds);
      std::printf("\n");
      seconds_of[who].push_back(seconds);
      failed = failed || !ok;
      fs::remove(archive);
    }
  }
  for (int who = 0; who < 3; ++who) {
    std::printf("median: %-14s %.3f s (%.0f MiB/s)\n", names[who], Median(seconds_of[who]),
                options.mib / Median(seconds_of[who]));
  }
  std::printf("ratio (7zz a @list time / PackageBuilder time) %.2f, (7zz a folder / PackageBuilder) %.2f\n",
              Median(seconds_of[1]) / Median(seconds_of[0]), Median(seconds_of[2]) / Median(seconds_of[0]));
  // The same ratios round by round: the contestants of one round run within a second of
  // each other, so a machine that speeds up or slows down over the run moves both alike.
  std::vector<double> ratios_of[3];
  for (std::size_t round = 0; round < seconds_of[0].size(); ++round) {
    for (int who = 1; who < 3; ++who) ratios_of[who].push_back(seconds_of[who][round] / seconds_of[0][round]);
  }
  std::printf("round by round, median ratio: 7zz a @list %.2f, 7zz a folder %.2f\n", Median(ratios_of[1]),
              Median(ratios_of[2]));
  fs::remove_all(base);
  return failed ? 1 : 0;
}

// Package inspection of an APK with a large generated resource table (time and peak
// memory, against `aapt dump --values resources` and `aapt dump badging` of the same
// file), and whole-archive zip
// extraction throughput of xUnzip against `7zz x` of the same archive. Every measured
// run is a child process, so its peak resident memory is its own. See bench/README.md.
//
//   apkreader_bench [--strings N] [--configs C] [--zip-mib M] [--rounds R] [--dir FOLDER]
//
// The benchmark runs itself as child processes to write the inputs and for every measured
// run, so no child starts with the generator's memory:
//   apkreader_bench --write-apk APK STRINGS CONFIGS | --write-zip ZIP MIB
//   apkreader_bench --inspect APK | --unzip ZIP FOLDER

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "apkreader/apk_info.h"
#include "common/xUnzip/xUnzip.h"
#include "tests/apkreader/arsc_writer.h"
#include "tests/apkreader/axml_writer.h"
#include "tests/common/xUnzip/zip_writer.h"

// The parent passes `environ` to every posix_spawn, so each child inherits the XDG_CACHE_HOME that
// main sets before the first spawn.
extern char** environ;

namespace {

using bench::Median;
using bench::Run;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// posix_spawn does not search PATH, so both tools are named by full path.
constexpr char kAapt[] = "/usr/bin/aapt";
constexpr char k7zz[] = "/usr/bin/7zz";

// Generator sizes: with the defaults the table holds 20000 strings in each of 20 configurations,
// which is 400000 string entries plus the icon path.
struct Options {
  std::uint32_t strings = 20000;  // string resources
  std::uint32_t configs = 20;     // configurations holding every string
  int zipMib = 256;
  int rounds = 5;
  std::string folder;
};

Options ParseOptions(int argc, char** argv) {
  const bench::CommandLine line(argc, argv);
  Options options;
  options.strings = static_cast<std::uint32_t>(line.Number("--strings", options.strings));
  options.configs = static_cast<std::uint32_t>(line.Number("--configs", options.configs));
  options.zipMib = line.Count("--zip-mib", options.zipMib);
  options.rounds = line.Count("--rounds", options.rounds);
  options.folder = line.Folder();
  return options;
}

// Runs argv with standard output (and error, unless keep_errors) to /dev/null; the wall
// time and the child's peak resident memory.
Run RunChild(const std::vector<std::string>& args, bool keep_errors = false) {
  // The pointers into `args` stay valid because the vector is const and outlives the spawn and the
  // wait.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to /dev/null so that aapt's dumps and the children's reports do not mix with the
  // printed tables.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!keep_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  pid_t pid = 0;
  const auto start = Clock::now();
  // argv[0] is used as the program path. If the spawn fails, `run` is returned as it was
  // constructed.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    // wait4 reports the resource usage of this child alone, and on Linux ru_maxrss is in KiB. That
    // is why every measured run is its own process.
    if (wait4(pid, &status, 0, &usage) == pid) {
      // The wall time runs from just before the spawn until the child is reaped, so it includes
      // process start-up and exit.
      run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      run.peakKib = usage.ru_maxrss;
      // A child killed by a signal, or exiting with any nonzero code, counts as failed.
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// An absolute path to this binary lets the parent start its own child modes whatever the working
// folder is.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- The large package ----------------------------------------------------------------

std::string LanguageOf(std::uint32_t config) {
  // Two lowercase letters from the configuration's index in base 26. For example, 1 gives "ab" and
  // 27 gives "bb"; the letters repeat after 676 configurations.
  return {static_cast<char>('a' + config / 26 % 26), static_cast<char>('a' + config % 26)};
}

// An APK whose label 0x7f010000 is a string with `configs` translations among `strings`
// string resources, and whose icon 0x7f020000 is a file.
bool WriteLargeApk(const std::string& path, const Options& options) {
  testarsc::Table table;
  testarsc::Package package;
  package.type_names = {"string", "mipmap"};
  // Every configuration is a type-1 ("string") chunk holding all `strings` entries. Configuration
  // 0 keeps the default config, and the others get a language.
  for (std::uint32_t config = 0; config < options.configs; ++config) {
    testarsc::TypeChunk chunk;
    chunk.type_id = 1;
    if (config > 0) chunk.config.language = LanguageOf(config);
    for (std::uint32_t i = 0; i < options.strings; ++i) {
      testarsc::Entry entry;
      entry.key = "string_resource_" + std::to_string(i);
      // 0x03 is the Android string value type. The index is the position of the string pushed on
      // the next line, so each entry points at its own text.
      entry.value = {0x03, static_cast<std::uint32_t>(table.strings.size())};
      table.strings.push_back("Text " + std::to_string(i) + " in configuration " + std::to_string(config));
      chunk.entries.push_back(entry);
    }
    package.chunks.push_back(std::move(chunk));
  }
  // Type id 2 is "mipmap", the second type name. Its only entry, index 0, is the icon 0x7f020000,
  // just as string_resource_0 is the label 0x7f010000.
  testarsc::TypeChunk icons;
  icons.type_id = 2;
  testarsc::Entry icon;
  icon.key = "ic_launcher";
  icon.value = {0x03, static_cast<std::uint32_t>(table.strings.size())};
  // This string must equal the zip entry name written below, so that the icon resolves to a file
  // inside the APK.
  table.strings.push_back("res/mipmap-hdpi-v4/ic_launcher.png");
  icons.entries.push_back(icon);
  package.chunks.push_back(icons);
  table.packages = {package};
  const std::string arsc = testarsc::Build(table);

  testaxml::Writer manifest;
  manifest.StartNamespace("android", testaxml::kAndroidUri);
  // In the typed attributes, 0x10 is a decimal integer (versionCode 1) and 0x01 is a resource
  // reference (label and icon).
  manifest.StartElement("manifest", {testaxml::RawAttr("", "package", "com.example.large"),
                                     testaxml::TypedAttr(testaxml::kAndroidUri, "versionCode", 0x10, 1),
                                     testaxml::RawAttr(testaxml::kAndroidUri, "versionName", "1.0")});
  manifest.StartElement("application", {testaxml::TypedAttr(testaxml::kAndroidUri, "label", 0x01, 0x7f010000),
                                        testaxml::TypedAttr(testaxml::kAndroidUri, "icon", 0x01, 0x7f020000)});
  manifest.EndElement("application");
  manifest.EndElement("manifest");
  manifest.EndNamespace("android", testaxml::kAndroidUri);
  // The icon entry's content is 4096 filler bytes; only its name has to match the table's path.
  return testzip::WriteZip(path, {{.name = "AndroidManifest.xml", .data = manifest.Build()},
                                  {.name = "resources.arsc", .data = arsc},
                                  {.name = "res/mipmap-hdpi-v4/ic_launcher.png", .data = std::string(4096, 'p')}});
}

// ---- The archive to extract -------------------------------------------------------------

// Text-like data that deflates to about a third: words drawn from a small vocabulary.
std::string TextBlock(std::size_t size, std::uint32_t seed) {
  // There are exactly 16 words, so the top four bits of the state (0 to 15) index them.
  static const char* const kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ",
                                       "golf ", "hotel ", "india ", "juliet ", "kilo ", "lima ",
                                       "mike ", "november ", "oscar ", "papa "};
  std::string text;
  text.reserve(size + 16);
  // The seed is scrambled so that each file index starts a different sequence and each file's text
  // differs.
  std::uint32_t state = seed * 2654435761u + 1;
  while (text.size() < size) {
    // A 32-bit linear congruential step; the unsigned wraparound is the modulus 2^32.
    state = state * 1664525u + 1013904223u;
    text += kWords[state >> 28];
    // About one word in 256 (a low byte of zero) adds a number and a line break, which varies the
    // text beyond the vocabulary.
    if ((state & 0xFF) == 0) text += std::to_string(state) + "\n";
  }
  // The last word can overshoot the size, so the text is cut back to exactly `size` bytes.
  text.resize(size);
  return text;
}

constexpr std::size_t kArchiveFileSize = 4 << 20;

std::uint64_t ArchiveBytes(int mib) {
  const std::uint64_t wanted = static_cast<std::uint64_t>(mib) << 20;
  // Rounds up to whole 4 MiB files. For example, 10 MiB becomes (10 + 3) / 4 = 3 files, which is
  // 12 MiB, and 256 MiB stays 64 files.
  return (wanted + kArchiveFileSize - 1) / kArchiveFileSize * kArchiveFileSize;
}

bool WriteArchive(const std::string& path, int mib) {
  std::vector<testzip::Item> items;
  // Files are grouped 16 to a folder: file 17 goes to data/part1.
  for (std::uint64_t i = 0; i < ArchiveBytes(mib) / kArchiveFileSize; ++i) {
    items.push_back({.name = "data/part" + std::to_string(i / 16) + "/file" + std::to_string(i) + ".txt",
                     .data = TextBlock(kArchiveFileSize, static_cast<std::uint32_t>(i))});
  }
  return testzip::WriteZip(path, items);
}

// ---- Child modes --------------------------------------------------------------------------

int InspectOnce(const std::string& apk) {
  std::string package, code, name, label, icon;
  const std::int32_t result = GetApkInfo(apk, package, code, name, label, icon);
  std::fprintf(stderr, "result %d package %s label %s icon %s\n", result, package.c_str(), label.c_str(),
               icon.c_str());
  // The inspection counts as a success only when GetApkInfo finishes and both the label and the
  // icon came back non-empty.
  return result == kApkInfoDone && !label.empty() && !icon.empty() ? 0 : 1;
}

int UnzipOnce(const std::string& zip, const std::string& folder) {
  // xUnzip::UnzipFile reports success as 1, and that becomes exit code 0.
  return xUnzip::UnzipFile(zip, folder) == 1 ? 0 : 1;
}

// Extracts the one entry into `folder` and measures it there. On failure the error_code overload
// returns the largest uintmax_t rather than throwing. The extracted file is removed with the work
// folder at the end.
std::uint64_t EntrySize(const std::string& archive, const std::string& entry, const std::string& folder) {
  xUnzip::UnzipFile(archive, entry, folder);
  std::error_code error;
  return fs::file_size(folder + "/" + entry, error);
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes are matched on exact argument counts first; any other command line runs the
  // benchmark.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 3 && mode == "--inspect") return InspectOnce(argv[2]);
  if (argc == 4 && mode == "--unzip") return UnzipOnce(argv[2], argv[3]);
  if (argc == 4 && mode == "--write-zip") return WriteArchive(argv[2], std::atoi(argv[3])) ? 0 : 1;
  if (argc == 5 && mode == "--write-apk") {
    Options sizes;
    sizes.strings = static_cast<std::uint32_t>(std::atol(argv[3]));
    sizes.configs = static_cast<std::uint32_t>(std::atol(argv[4]));
    return WriteLargeApk(argv[2], sizes) ? 0 : 1;
  }
  const Options options = ParseOptions(argc, argv);
  // The process id in the folder name keeps concurrent runs in the same folder apart.
  const std::string work = options.folder + "/apkreader_bench." + std::to_string(getpid());
  fs::create_directories(work);
  // Pointing the children's cache inside `work` means the final remove_all also clears the
  // inspections' scratch files.
  setenv("XDG_CACHE_HOME", (work + "/cache").c_str(), 1);  // the inspections' scratch files
  const std::string self = SelfPath();
  bool all_ok = true;

  // Inspection.
  const std::string apk = work + "/large.apk";
  // A one-string, one-configuration package gives the fixed memory cost that the large package's
  // peak is compared with.
  const std::string small = work + "/small.apk";
  if (!RunChild({self, "--write-apk", apk, std::to_string(options.strings), std::to_string(options.configs)}).ok ||
      !RunChild({self, "--write-apk", small, "1", "1"}).ok) {
    std::fprintf(stderr, "could not write the packages in %s\n", work.c_str());
    return 1;
  }
  std::printf("package: %u strings x %u configurations, resources.arsc %.1f MiB, APK %.1f MiB\n",
              options.strings, options.configs, EntrySize(apk, "resources.arsc", work) / 1048576.0,
              fs::file_size(apk) / 1048576.0);
  // The baseline runs once, outside the rounds, because only its peak memory is reported.
  const Run baseline = RunChild({self, "--inspect", small});
  // Alternating in each round: GetApkInfo, `aapt dump --values resources` (which, like
  // GetApkInfo, goes through the whole table and prints every string value) and
  // `aapt dump badging` (manifest, label and icon only).
  std::vector<double> inspect_s, values_s, aapt_s;
  // Times are summarised by median, but memory is the largest peak seen in any round.
  long inspect_kib = 0, values_kib = 0, aapt_kib = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const Run inspect = RunChild({self, "--inspect", apk});
    const Run values = RunChild({kAapt, "dump", "--values", "resources", apk});
    const Run aapt = RunChild({kAapt, "dump", "badging", apk});
    std::printf("round %d: GetApkInfo %.3f s %ld KiB, aapt dump --values resources %.3f s %ld KiB, "
                "aapt dump badging %.3f s %ld KiB\n",
                round + 1, inspect.seconds, inspect.peakKib, values.seconds, values.peakKib, aapt.seconds,
                aapt.peakKib);
    // A failure in any round makes the exit code 1, while the remaining rounds still run and
    // print.
    all_ok = all_ok && inspect.ok && values.ok && aapt.ok;
    inspect_s.push_back(inspect.seconds);
    values_s.push_back(values.seconds);
    aapt_s.push_back(aapt.seconds);
    inspect_kib = std::max(inspect_kib, inspect.peakKib);
    values_kib = std::max(values_kib, values.peakKib);
    aapt_kib = std::max(aapt_kib, aapt.peakKib);
  }
  // A ratio below 1 means GetApkInfo took less time than that aapt command.
  std::printf("inspection median: GetApkInfo %.3f s, aapt dump --values resources %.3f s (ratio %.2f), "
              "aapt dump badging %.3f s (ratio %.2f)\n",
              Median(inspect_s), Median(values_s), Median(inspect_s) / Median(values_s), Median(aapt_s),
              Median(inspect_s) / Median(aapt_s));
  std::printf("peak resident memory: GetApkInfo %ld KiB (%ld KiB for a one-string package), "
              "aapt --values resources %ld KiB, aapt badging %ld KiB\n",
              inspect_kib, baseline.peakKib, values_kib, aapt_kib);

  // Extraction.
  const std::string zip = work + "/archive.zip";
  // This is the rounded size the writer actually produces, so the MiB/s figures use the true
  // uncompressed byte count.
  const std::uint64_t zip_bytes = ArchiveBytes(options.zipMib);
  if (!RunChild({self, "--write-zip", zip, std::to_string(options.zipMib)}).ok) {
    std::fprintf(stderr, "could not write %s\n", zip.c_str());
    return 1;
  }
  std::printf("archive: %.0f MiB in files of 4 MiB, %.1f MiB compressed\n", zip_bytes / 1048576.0,
              fs::file_size(zip) / 1048576.0);
  std::vector<double> ours, sevenzip;
  for (int round = 0; round < options.rounds; ++round) {
    const std::string target = work + "/out";
    // Each extractor writes into a freshly emptied folder.
    fs::remove_all(target);
    fs::create_directories(target);
    // sync flushes dirty pages from the previous step, so writing them back is less likely to be
    // charged to the next timed extraction.
    sync();
    // keep_errors leaves xUnzip's error output visible, while 7zz's stays silenced.
    const Run unzip = RunChild({self, "--unzip", zip, target}, true);
    fs::remove_all(target);
    fs::create_directories(target);
    sync();
    const Run seven = RunChild({k7zz, "x", "-sae", "-spd", "-bd", "-y", "-o" + target, "--", zip});
    fs::remove_all(target);
    all_ok = all_ok && unzip.ok && seven.ok;
    // Throughput is uncompressed MiB per second; for example, 256 MiB extracted in 0.5 s gives 512
    // MiB/s.
    ours.push_back(zip_bytes / 1048576.0 / unzip.seconds);
    sevenzip.push_back(zip_bytes / 1048576.0 / seven.seconds);
    std::printf("round %d: xUnzip %.0f MiB/s %ld KiB, 7zz x %.0f MiB/s %ld KiB\n", round + 1, ours.back(),
                unzip.peakKib, sevenzip.back(), seven.peakKib);
  }
  std::printf("extraction median: xUnzip %.0f MiB/s, 7zz x %.0f MiB/s, ratio %.2f\n", Median(ours),
              Median(sevenzip), Median(ours) / Median(sevenzip));
  // Removes the packages, the archive, the extracted entry and the inspections' cache.
  fs::remove_all(work);
  return all_ok ? 0 : 1;
}

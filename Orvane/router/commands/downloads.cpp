// The page's data downloads. "releaseDataToLocal" fetches a list of archives one after
// another into the data folder; each is unpacked into a staging folder of its own, its
// task files are encrypted for the store and its application folder is merged into the
// data folder. "releaseTrainingDataToLocal" fetches one archive into the zip work folder,
// unpacks it into a staging folder of its own and merges that into the folder the page
// names. Only an archive that unpacked cleanly reaches its destination.
//
// Handlers run on the UI thread; transfers on the HTTP client's worker; completions, the
// unpacking and every later transfer of a chain on kThreadNetwork. Progress callbacks get
// their own copies of the job record and the URL, never the chain's job. After a quit a
// finished transfer is removed instead of unpacked, the chain starts no further transfer,
// and an unpacking under way is stopped (its staging folder removed); the page is answered
// as for a failure.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "Orvane/router/command_context.h"
#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/download_staging.h"
#include "Orvane/store/local_data_files.h"
#include "services/eWebRequest/eWebRequest.h"
#include "services/eWebRequest/http_text.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/pathcheck/safe_path.h"
#include "common/text/log_text.h"
#include "common/text/textcodec.h"
#include "platform/owned_entry.h"
#include "platform/read_file.h"
#include "toolkit/thread_check.h"

namespace {

constexpr char kDone[] = R"({"code":0})";
constexpr char kFailed[] = R"({"code":404})";

// Five characters drawn uniformly from digits and ASCII letters.
std::string MakeRandomName() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string name;
  for (int i = 0; i < 5; ++i) name += kAlphabet[pick(generator)];
  return name;
}

// The HTTP client's rule for an exchange that went well.
bool TransferWentWell(const eWebRequest::eWebExchangeData& data) { return data.success && data.state == 0; }

// 7-Zip's exit codes 0 (done) and 1 (warnings) leave the entries in place; 2 and above are
// errors, negative values mean it could not run.
bool Unpacked(int exit_code) { return exit_code == 0 || exit_code == 1; }

bool IsRealFolder(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Every "task.json" below folder encrypted with key, each through a temporary file that
// replaces it, so a file that cannot be rewritten keeps its bytes. False, with the rest
// left alone, at a task file larger than packing reads: the archive is not taken.
bool EncryptTaskFiles(const std::string& folder, const std::string& key) {
  for (const std::string& path : ListFilesRecursive(folder, "task.json")) {
    const platform::FileContent plain = platform::ReadRegularFile(path, kMaxTaskFileBytes);
    if (plain.error == EFBIG) {
      ORV_LOG("error", "task file too large: %s", PathForLog(path).c_str());
      return false;
    }
    if (!plain) continue;  // left as it is and moved with the rest
    const std::string sealed = AesEcbEncryptToBase64(plain.bytes, key);
    if (sealed.empty() || !ReplaceFileContent(path, sealed, plain.mode)) {
      ORV_LOG("error", "task file not encrypted: %s", PathForLog(path).c_str());
    }
  }
  return true;
}

// Unpacks one archive of a chain into a fresh staging folder, encrypts the task files of
// its application folder and merges that folder into the work folder; the archive and the
// staging folder are removed whatever happens. False when the archive could not be
// unpacked or its data not moved into place. An archive without the application folder
// moves nothing.
bool ReleaseArchive(const CommandContext& context, const std::string& archive, const std::string& appID,
                    const std::string& workFolder) {
  const StagingFolder staging(context.temp_folder());
  std::string output;
  const int exit_code = staging.path().empty() ? -1 : context.UnzipTo(archive, staging.path() + "/", output);
  unlink(archive.c_str());

  bool placed = Unpacked(exit_code);
  if (!placed) {
    ORV_LOG("error", "###--- unzip fail: %d: %s", exit_code, PathForLog(archive).c_str());
  } else if (const std::string appFolder = staging.path() + "/" + appID; IsRealFolder(appFolder)) {
    placed = EncryptTaskFiles(appFolder, context.TaskFileKey(appID)) &&
             ShellFileOperation(appFolder, workFolder + "/" + appID);
    if (!placed) ORV_LOG("error", "###--- move fail: %s", PathForLog(appID).c_str());
  }
  return placed;
}

// Unpacks a training archive through a fresh staging folder, so a damaged archive never
// reaches the destination, and moves its content into destination. The staging folder is
// gone when this returns, before the page hears of the outcome. False when the archive could
// not be unpacked or its content not moved into place.
bool ReleaseTrainingArchive(const CommandContext& context, const std::string& archive,
                            const std::string& destination) {
  const StagingFolder staging(context.temp_folder());
  std::string output;
  const int exit_code = staging.path().empty() ? -1 : context.UnzipTo(archive, staging.path() + "/", output);
  if (!Unpacked(exit_code)) {
    ORV_LOG("error", "###--- unzip fail: %d: %s", exit_code, PathForLog(archive).c_str());
    return false;
  }
  if (!MoveContentInto(staging.path(), destination)) {
    ORV_LOG("error", "###--- move fail: %s", PathForLog(destination).c_str());
    return false;
  }
  return true;
}

// Where "releaseTrainingDataToLocal" unpacks: an absolute localDir in its lexically normal
// form, else the relative path under the data folder (the data folder itself when empty);
// nothing when a relative path is refused.
std::optional<std::string> TrainingDestination(const std::string& dataFolder, const std::string& localDir) {
  if (const std::string absolute = PageAbsolutePath(localDir); !absolute.empty()) {
    return std::filesystem::path(absolute).lexically_normal().string();
  }
  if (localDir.empty()) return dataFolder;
  return JoinUnderFolder(dataFolder, localDir);
}

// A fresh unused name in the zip work folder; empty when none could be made.
std::string NewTrainingArchiveName(const std::string& zipWorkFolder) {
  if (zipWorkFolder.empty()) return {};
  const std::string archive = CreateUniqueTempFile(zipWorkFolder, "zip");
  if (!archive.empty()) unlink(archive.c_str());  // the download brings its own file
  return archive;
}

// One "releaseDataToLocal" chain. The chain owns it: the completion of the transfer under
// way holds it, and it is freed when the chain ends. Only the thread running the chain
// (UI for the first transfer, kThreadNetwork afterwards) touches it; progress callbacks
// get copies of what they show.
struct ReleaseContentData {
  CommandJob job;                // the page call, answered once when the chain ends
  std::string workFolder;        // the data folder: archives land here, data is moved here
  std::string currentArchive;    // the archive of the transfer under way
  std::string appID;             // names the application folder; keys its task files
  std::deque<std::string> urls;  // still to fetch; the front one is in transfer
  platform::OwnedEntry archiveOwner;  // the current archive's partial file, then the archive
};

// One "releaseTrainingDataToLocal" download, held by its completion until it runs.
struct ReleaseTrainingData {
  CommandJob job;
  std::string fileUrl;
  std::string destination;  // folder the archive is unpacked into
  std::string archive;      // file in the zip work folder that receives the download
};

// How a transfer ended: whether the HTTP client took it as good, and its result code
// (libcurl's error code or the HTTP status, -1 when nothing was sent).
struct TransferOutcome {
  bool good = false;
  int resultCode = -1;
};

// Starts the transfer of the front URL, or does nothing more when the queue is empty
// (the job is freed with its last holder); after a quit it answers the failure instead.
// UI thread first, kThreadNetwork afterwards.
void LoopDownload(CommandContext& context, std::shared_ptr<ReleaseContentData> job);
// Completion of one archive of a chain: unpack, encrypt task files, move, go on (kThreadNetwork).
void OnContentDownloaded(CommandContext& context, std::shared_ptr<ReleaseContentData> job, TransferOutcome outcome);
// Completion of a "releaseTrainingDataToLocal" download: unpack and answer (kThreadNetwork).
void OnTrainingDownloaded(const CommandContext& context, const ReleaseTrainingData& job, TransferOutcome outcome);

void Rsp_releaseDataToLocal(CommandContext& context, const PageCall& call, const std::string& param) {
  _releaseDataToLocal request;
  ParseRequest(param, request);
  if (request.fileUrls.empty()) return;  // never answered

  std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  // The application id names a folder in the staging and the data folders.
  if (!IsSafeName(request.appID)) {
    ORV_LOG("error", "###--- refused application id: %s", PathForLog(job->id()).c_str());
    job->Answer(kFailed);
    return;
  }
  auto chain = std::make_shared<ReleaseContentData>(ReleaseContentData{
      *job, context.data_folder(), std::string(), request.appID,
      std::deque<std::string>(request.fileUrls.begin(), request.fileUrls.end()), platform::OwnedEntry()});
  LoopDownload(context, std::move(chain));
}

void LoopDownload(CommandContext& context, std::shared_ptr<ReleaseContentData> job) {
  if (job->urls.empty()) return;
  if (context.quit_token().stop_requested()) {
    job->job.Answer(kFailed);
    return;
  }
  const std::string url = job->urls.front();
  job->currentArchive = FormatString("%s/down_load_%s.zip", job->workFolder.c_str(), MakeRandomName().c_str());
  unlink(job->currentArchive.c_str());
  // Owned from the start, so no start of another instance removes it: the HTTP client
  // writes into this very file and renames it to the archive, which stays owned.
  job->archiveOwner = platform::OwnedEntry::CreateFile(DownloadOwnersLock(context.temp_folder()),
                                                       job->currentArchive + ".tmp~", 0600);

  auto progress = [record = job->job, url](float fraction, float total, void*) {
    record.Progress(url, total, fraction);
  };
  auto complete = [&context, job](std::shared_ptr<eWebRequest::eWebExchangeData> data, void*) {
    OnContentDownloaded(context, job, {TransferWentWell(*data), data->resultCode});
  };
  const std::string archive = job->currentArchive;
  if (!context.services().download(url, archive, context.GetWeakFlag(), std::move(progress), std::move(complete))) {
    unlink((archive + ".tmp~").c_str());
    job->job.Answer(kFailed);  // the program is ending
  }
}

// A quit came: the transfer's files are removed, nothing more of the job is done.
bool QuitRemoves(const CommandContext& context, const std::string& archive) {
  if (!context.quit_token().stop_requested()) return false;
  unlink(archive.c_str());
  unlink((archive + ".tmp~").c_str());
  ORV_LOG("error", "###--- quit: %s removed", PathForLog(archive).c_str());
  return true;
}

void OnContentDownloaded(CommandContext& context, std::shared_ptr<ReleaseContentData> job, TransferOutcome outcome) {
  UI_REQUIRE_THREAD(ui::kThreadNetwork);
  const std::string& url = job->urls.front();
  if (QuitRemoves(context, job->currentArchive)) {
    job->job.Answer(kFailed);
    return;
  }
  // The name is never used again: what a transfer left under the partial name is of no use.
  unlink((job->currentArchive + ".tmp~").c_str());
  if (!outcome.good) {
    ORV_LOG("error", "###--- down fail: %d: %s", outcome.resultCode, webrequest::UrlForLog(url).c_str());
    job->job.Answer(kFailed);
    return;
  }
  job->job.Progress(url, 1, 1);
  if (!ReleaseArchive(context, job->currentArchive, job->appID, job->workFolder)) {
    job->job.Answer(kFailed);
    return;
  }
  job->urls.pop_front();
  if (!job->urls.empty()) {
    LoopDownload(context, std::move(job));
    return;
  }
  job->job.Answer(kDone);
  std::printf("###--- down succ : %s\n", job->job.id().c_str());
}

void Rsp_releaseTrainingDataToLocal(CommandContext& context, const PageCall& call, const std::string& param) {
  std::optional<CommandJob> job = call.Hold();
  if (!job) return;
  _releaseTrainingDataToLocal request;
  ParseRequest(param, request);

  const std::optional<std::string> destination = TrainingDestination(context.data_folder(), request.localDir);
  const std::string archive = NewTrainingArchiveName(context.zip_work_folder());
  if (!destination || archive.empty()) {
    ORV_LOG("error", "###--- refused training download: %s", PathForLog(job->id()).c_str());
    job->Answer(kFailed);
    return;
  }
  auto training = std::make_shared<ReleaseTrainingData>(ReleaseTrainingData{*job, request.fileUrl, *destination, archive});
  auto progress = [record = *job, url = request.fileUrl](float fraction, float total, void*) {
    record.Progress(url, total, fraction);
  };
  auto complete = [&context, training](std::shared_ptr<eWebRequest::eWebExchangeData> data, void*) {
    OnTrainingDownloaded(context, *training, {TransferWentWell(*data), data->resultCode});
  };
  if (!context.services().download(request.fileUrl, archive, context.GetWeakFlag(), std::move(progress),
                                   std::move(complete))) {
    job->Answer(kFailed);  // the program is ending
  }
}

void OnTrainingDownloaded(const CommandContext& context, const ReleaseTrainingData& job, TransferOutcome outcome) {
  UI_REQUIRE_THREAD(ui::kThreadNetwork);
  if (QuitRemoves(context, job.archive)) {
    job.job.Answer(kFailed);
    return;
  }
  if (!outcome.good) {
    ORV_LOG("error", "###--- down fail: %d: %s", outcome.resultCode, webrequest::UrlForLog(job.fileUrl).c_str());
    job.job.Answer(kFailed);
    return;
  }
  if (!ReleaseTrainingArchive(context, job.archive, job.destination)) {
    job.job.Answer(kFailed);
    return;
  }
  job.job.Answer(kDone);
  std::printf("###--- down succ : %s\n", job.job.id().c_str());
}

}  // namespace

void RegisterDownloadCommands(CommandTable& table, CommandContext& context) {
  table.AddCommand("releaseDataToLocal", context, Rsp_releaseDataToLocal);
  table.AddCommand("releaseTrainingDataToLocal", context, Rsp_releaseTrainingDataToLocal);
}

/*
 * Uploads a local file to the vendor's storage in parts and resumes an earlier attempt from a
 * record on disk. QiniuPutFile turns exceptions into a local failure and logs the result. Upload
 * checks the record folder, token, host and file, then hands a vendor client to MultipartUpload.
 * That class resumes a matching upload or starts one, sends the missing parts that a PartPipeline
 * reads and hashes ahead while a RecordSaver stores each confirmed part, and completes the upload
 * with the etags.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "Orvane/upload/local_file.h"
#include "Orvane/upload/part_pipeline.h"
#include "Orvane/upload/record_saver.h"
#include "Orvane/upload/upload_recorder.h"
#include "Orvane/upload/upload_token.h"
#include "Orvane/upload/uploads.h"
#include "Orvane/upload/vendor_client.h"
#include "services/eWebRequest/http_text.h"
#include "common/logging/logging.h"
#include "common/text/json_text.h"
#include "common/misctools/misctools.h"

namespace {

using upload::UploadRecord;
using upload::VendorReply;

constexpr char kRecorderFolder[] = "upload_recorder";
// 4 MiB, the smallest part size used.
constexpr std::int64_t kPartSize = 4 << 20;
// PartSizeFor grows the part size so that no file needs more parts than this.
constexpr std::int64_t kMaxParts = 10000;
constexpr std::int64_t kPartSizeStep = 1 << 20;
constexpr int kNoSuchUpload = 612;                 // the server forgot the upload
constexpr std::int64_t kExpiryMarginSeconds = 3600;  // a record this close to expiring starts afresh
// Code for failures found on this machine rather than answered by the server.
constexpr int kLocalFailure = -1;

// Returns the smallest multiple of kPartSizeStep that keeps the count within kMaxParts, but at
// least kPartSize: 100 GiB needs 10737419 bytes per part, which rounds up to 11 MiB, while a 10 MB
// file gets 4 MiB.
std::int64_t PartSizeFor(std::int64_t fileSize) {
  const std::int64_t needed = (fileSize + kMaxParts - 1) / kMaxParts;
  return std::max(kPartSize, (needed + kPartSizeStep - 1) / kPartSizeStep * kPartSizeStep);
}

// An empty file still travels as one (empty) part.
int PartCountFor(std::int64_t fileSize, std::int64_t partSize) {
  // E.g. 10 MiB in 4 MiB parts gives 3.
  return static_cast<int>(std::max<std::int64_t>(1, (fileSize + partSize - 1) / partSize));
}

std::int64_t PartLength(int number, std::int64_t partSize, std::int64_t fileSize) {
  // Only the last part is shorter: part 3 of a 10 MiB file in 4 MiB parts is 2 MiB.
  return std::min(partSize, fileSize - (number - 1) * partSize);
}

// Parts prepared ahead of the send: enough threads to hash faster than a local link sends,
// few enough to leave the machine's other work room.
int HashThreads() { return std::thread::hardware_concurrency() >= 4 ? 3 : 2; }

VendorReply LocalFailure(std::string message) { return {kLocalFailure, std::move(message), nullptr}; }

// Empty when the body is not an object, or the key is missing or not a string; callers treat empty
// as absent.
std::string TextOf(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto value = body.find(key);
  return value != body.end() && value->is_string() ? value->get<std::string>() : std::string();
}

// One run of the upload of a file: resumes the target's record when it still fits the
// file, else starts a new upload; sends the missing parts, then completes. The record
// serves this run only: it is removed when the run ends, stored or failed.
class MultipartUpload {
 public:
  MultipartUpload(upload::VendorClient& client, const upload::UploadRecorder& recorder, upload::LocalFile& file,
                  std::string target)
      : client_(client), recorder_(recorder), file_(file), target_(std::move(target)) {}

  VendorReply Run() {
    VendorReply reply = RunWithRecord();
    recorder_.Remove(target_);
    return reply;
  }

 private:
  VendorReply RunWithRecord() {
    std::optional<UploadRecord> record = recorder_.Load(target_);
    // A record made for another size, modification time or part size is dropped, and the save in
    // Start later replaces its file.
    if (record && !Fits(*record)) record.reset();
    // At most two passes: a 612 on a resumed upload clears the record and starts afresh, while a
    // 612 on a fresh upload is returned.
    for (;;) {
      const bool resumed = record.has_value();
      if (!resumed) {
        VendorReply started = Start(record);
        if (!started.ok()) return started;
      }
      VendorReply reply = SendPartsAndComplete(*record);
      if (reply.code == kNoSuchUpload && resumed) {
        recorder_.Remove(target_);
        record.reset();
        continue;
      }
      return reply;
    }
  }

  bool Fits(const UploadRecord& record) const {
    // The part size is worked out from the file now, so a record made with another part size does
    // not fit.
    const std::int64_t partSize = PartSizeFor(file_.size);
    const int partCount = PartCountFor(file_.size, partSize);
    // The record needs more than an hour left: with expireAt at now + 3000 s it is not resumed.
    return record.fileSize == file_.size && record.fileModifiedNs == file_.modifiedNs &&
           record.partSize == partSize && !record.uploadId.empty() &&
           record.expireAt > std::time(nullptr) + kExpiryMarginSeconds &&
           std::all_of(record.parts.begin(), record.parts.end(),
                       [&](const auto& part) { return part.first >= 1 && part.first <= partCount; });
  }

  VendorReply Start(std::optional<UploadRecord>& record) {
    VendorReply reply = client_.InitUpload();
    if (!reply.ok()) return reply;
    UploadRecord fresh;
    fresh.target = target_;
    fresh.fileSize = file_.size;
    fresh.fileModifiedNs = file_.modifiedNs;
    fresh.partSize = PartSizeFor(file_.size);
    fresh.uploadId = TextOf(reply.body, "uploadId");
    // Without an integer expireAt, the record gets the local lifetime of seven days from now.
    const auto expireAt = reply.body.is_object() ? reply.body.find("expireAt") : reply.body.end();
    fresh.expireAt = expireAt != reply.body.end() && expireAt->is_number_integer()
                         ? expireAt->get<std::int64_t>()
                         : std::time(nullptr) + upload::UploadRecorder::kRecordLifetimeSeconds;
    // Checked before record is set, so a reply without an id leaves the caller's record empty.
    if (fresh.uploadId.empty()) return LocalFailure("the upload host answered without an upload id");
    record = std::move(fresh);
    // Saved before any part is sent, so a run stopped midway can resume this upload id.
    recorder_.Save(*record);
    return reply;
  }

  // The parts are read and hashed ahead on the pipeline's threads while this thread sends
  // them one after the other over the client's connection; the record is saved behind them
  // on the saver's thread.
  VendorReply SendPartsAndComplete(UploadRecord& record) {
    const std::int64_t partSize = record.partSize;
    const std::int64_t fileSize = record.fileSize;
    std::vector<int> missing;
    std::uint64_t stored = 0;
    // Parts the record already holds are skipped and their bytes counted, so the progress count
    // starts from them.
    for (int number = 1; number <= PartCountFor(fileSize, partSize); ++number) {
      if (record.parts.count(number) == 0) missing.push_back(number);
      else stored += static_cast<std::uint64_t>(PartLength(number, partSize, fileSize));
    }
    const std::size_t count = missing.size();
    const int threads = HashThreads();
    // Keeps one part more ahead than there are threads: 3 threads on four or more cores prepare up
    // to 4 parts.
    upload::PartPipeline pipeline(file_, std::move(missing), partSize, threads, static_cast<std::size_t>(threads) + 1);
    // Declared after the pipeline, so on any return the saver is destroyed first and writes its
    // last save, and then the pipeline stops its threads.
    upload::RecordSaver saver(recorder_, record);
    for (std::size_t i = 0; i < count; ++i) {
      upload::PreparedPart part = pipeline.Next();
      if (part.readError != 0) return LocalFailure("the file could not be read: " + std::string(std::strerror(part.readError)));
      const int number = part.number;
      VendorReply reply = client_.UploadPart(record.uploadId, number, part.bytes.data(), part.bytes.size(), part.md5,
                                             [number](const VendorReply& failed) {
                                               std::fprintf(stderr, "testNotifyErr partNum:%d,%d %s ", number,
                                                            failed.code, failed.message.c_str());
                                             });
      if (!reply.ok()) return reply;
      const std::string etag = TextOf(reply.body, "etag");
      // Each part needs an etag because the completion body lists parts by it.
      if (etag.empty()) return LocalFailure("the upload host answered a part without its etag");
      const std::string remoteMd5 = TextOf(reply.body, "md5");
      std::fprintf(stderr, "testNotify partNum:%d,remote md5:%s ", number, remoteMd5.c_str());
      // The local record is updated as well, since CompletionBody reads it after the loop; the
      // saver keeps its own copy.
      record.parts[number] = upload::UploadedPart{etag, remoteMd5};
      saver.AddPart(number, record.parts[number]);
      stored += part.bytes.size();
      std::printf("uploading progress: %llu / %llu\r\n", static_cast<unsigned long long>(stored),
                  static_cast<unsigned long long>(fileSize));
      // The buffer goes back for a later part and keeps its capacity.
      pipeline.Recycle(std::move(part.bytes));
    }
    return client_.CompleteUpload(record.uploadId, CompletionBody(record));
  }

  // Lists resumed and new parts together, in ascending number because record.parts is a map.
  static std::string CompletionBody(const UploadRecord& record) {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& [number, part] : record.parts) parts.push_back({{"etag", part.etag}, {"partNumber", number}});
    const nlohmann::json body = {{"parts", std::move(parts)},
                                 {"metadata", {{"metakey1", "metaval1"}, {"metakey2", "metaval2"}}}};
    return DumpJsonText(body);
  }

  upload::VendorClient& client_;
  const upload::UploadRecorder& recorder_;
  upload::LocalFile& file_;
  const std::string target_;
};

UploadResult Upload(const std::string& domain, const std::string& uploadToken, const std::string& key,
                    const std::string& localPath, std::stop_token stop) {
  // With no temporary directory there is no recorder, and the run fails before any network call.
  const std::string temporary = GetTempDirectory();
  const std::optional<upload::UploadRecorder> recorder =
      temporary.empty() ? std::nullopt : upload::UploadRecorder::Open(temporary + kRecorderFolder);
  if (!recorder) return {"the upload recorder folder could not be made", kLocalFailure};
  const std::optional<upload::UploadToken> token = upload::ParseUploadToken(uploadToken);
  // Bad input to the call is reported as 400; failures on this machine as kLocalFailure.
  if (!token) return {"invalid upload token", 400};
  if (domain.empty()) return {"no upload host", 400};
  std::optional<upload::LocalFile> file = upload::OpenLocalFile(localPath);
  if (!file) return {"file not found", kLocalFailure};

  upload::VendorClient client(domain, token->bucket, key, uploadToken);
  // An aborted part ends the run, and with it the part pipeline.
  client.SetStop(std::move(stop));
  // The target gives host, bucket, key and path one per line, so a record resumes only the same
  // file going to the same place.
  MultipartUpload run(client, *recorder, *file, domain + "\n" + token->bucket + "\n" + key + "\n" + localPath);
  VendorReply reply = run.Run();
  return {std::move(reply.message), reply.code};
}

}  // namespace

// Exceptions from starting threads or from allocation come back as a local failure, and the result
// is logged with its code.
UploadResult QiniuPutFile(const std::string& domain, const std::string& uploadToken, const std::string& key,
                          const std::string& localPath, std::stop_token stop) {
  UploadResult result;
  try {
    result = Upload(domain, uploadToken, key, localPath, std::move(stop));
  } catch (const std::exception& error) {  // out of memory or threads
    result = {error.what(), kLocalFailure};
  }
  ORV_LOG("upload", "vendor upload of %s to %s ret %d", key.c_str(), webrequest::UrlForLog(domain).c_str(),
          result.code);
  return result;
}

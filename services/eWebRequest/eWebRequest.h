#pragma once
// The process-wide HTTP client. Transfers run on the client's worker pool with libcurl;
// a download streams into "<target>.tmp~" and is moved over the target when it succeeds.
// Progress reaches the UI thread at most once a second; the finished exchange record
// reaches a completion callback. Callbacks are dropped once the client or the caller's
// weak flag is gone.
//
// Both programs carry the client, each with its own configuration:
//   eWebRequest         main program: one worker, progress (fraction, total, user value),
//                       completions on the record's thread (downloads: kThreadNetwork)
//   eUpdaterWebRequest  updater: four workers, progress (percent, null), no user value,
//                       every callback on the UI thread

#include <curl/curl.h>

#include <atomic>
#include <boost/serialization/singleton.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/eWebRequest/threadpool.h"
#include "toolkit/weak_callback.h"

namespace webrequest {

struct MainProgramConfig {
  static constexpr std::uint16_t kWorkers = 1;
  static constexpr threadpool::QueuePolicy kQueue = threadpool::kMainProgramQueue;
  static constexpr std::uint16_t kDefaultTimeout = 90;  // seconds, of a new record
  static constexpr long kConnectTimeout = 0;            // 0: the record's time-out
  static constexpr bool kPostWhenBody = false;          // POST only for method 1
  static constexpr bool kCompleteOnUiThread = false;    // else on the record's threadId
  static constexpr bool kTakesUserValue = true;         // DownloadFile passes one through
  static constexpr bool kPercentProgress = false;       // else the fraction 0..1
  using ProgressCallback = std::function<void(float fraction, float total, void* user)>;
};

struct UpdaterConfig {
  static constexpr std::uint16_t kWorkers = 4;
  static constexpr threadpool::QueuePolicy kQueue = threadpool::kUpdaterQueue;
  static constexpr std::uint16_t kDefaultTimeout = 30;
  static constexpr long kConnectTimeout = 10;
  static constexpr bool kPostWhenBody = true;
  static constexpr bool kCompleteOnUiThread = true;
  static constexpr bool kTakesUserValue = false;
  static constexpr bool kPercentProgress = true;
  using ProgressCallback = std::function<void(float percent, void* user)>;
};

// Values of eWebExchangeData::method.
inline constexpr std::int32_t kMethodGet = 0;
inline constexpr std::int32_t kMethodPost = 1;
inline constexpr std::int32_t kMethodDownload = 2;

// Total time-out of a download, in seconds.
inline constexpr std::uint16_t kDownloadTimeout = 1200;

// The largest body an in-memory request keeps. A longer one fails the request with
// CURLE_FILESIZE_EXCEEDED and leaves the response empty (then the zero byte).
inline constexpr std::size_t kMaxInMemoryBody = 64u << 20;

}  // namespace webrequest

template <class Config>
class BasicWebRequest : public ui::SupportWeakCallback,
                        public boost::serialization::singleton<BasicWebRequest<Config>> {
 public:
  using ProgressCallback = typename Config::ProgressCallback;
  struct eWebExchangeData;
  using CompleteCallback = std::function<void(std::shared_ptr<eWebExchangeData> data, void* user)>;

  // State of one running download, touched only by the worker running it (posted
  // progress tasks get copies).
  struct DownloadContext {
    CURL* handle = nullptr;
    std::int32_t statusCode = 0;  // of the answer whose headers are arriving
    std::FILE* file = nullptr;    // the ".tmp~" file once a 200 or fitting 206 answer began
    float progress = 0;
    std::uint64_t lastTick = 0;   // of the last progress report
    std::string tempPath;         // filePath + ".tmp~"
    ProgressCallback onProgress;
    std::weak_ptr<ui::WeakFlag> callerFlag;
    BasicWebRequest* owner = nullptr;
    void* userData = nullptr;
    std::int64_t rangeStart = -1;  // first byte of the answer's Content-Range, -1 when none
  };

  // One request and its outcome, shared by the caller, the pool task and the completion.
  // The worker is its only writer until the completion is posted.
  struct eWebExchangeData {
    virtual ~eWebExchangeData() = default;

    std::string url;                   // UTF-8, as passed in
    std::string postData;              // body of a POST
    std::vector<std::string> headers;  // extra request header lines ("Name: value")
    std::vector<char> response;        // body of an in-memory request, then one zero byte
    std::string filePath;              // target of a download; empty in memory
    std::int32_t state = -1;           // -1 until a worker took the request, then 0
    std::int32_t resultCode = 0;       // -1 nothing sent, else libcurl's error, else HTTP status
    std::int32_t threadId = 0;         // toolkit thread of the completion (main program)
    std::uint16_t timeout = Config::kDefaultTimeout;  // seconds; 0 = no total time-out
    std::int32_t method = webrequest::kMethodGet;
    CompleteCallback onComplete;
    void* userData = nullptr;          // passed back to onComplete
    bool success = false;              // a success status was reached (download: and moved)
    std::weak_ptr<ui::WeakFlag> callerFlag;
    std::unique_ptr<DownloadContext> download;
  };

  // Downloads url into path on the pool (total time-out 1200 s). Progress goes to the UI
  // thread at most once a second, only while the total size is known and only for the
  // body that is kept (not for redirects' or failures' bodies); the completion
  // is posted whatever the outcome, after every progress call. Both are dropped once
  // `flag` has expired; the file is still moved into place. False (nothing queued, a
  // line logged) once the client has been shut down. Callable from any thread.
  bool DownloadFile(const std::string& url, const std::string& path, void* user,
                    std::weak_ptr<ui::WeakFlag> flag, ProgressCallback progress,
                    CompleteCallback complete)
    requires Config::kTakesUserValue;
  bool DownloadFile(const std::string& url, const std::string& path,
                    std::weak_ptr<ui::WeakFlag> flag, ProgressCallback progress,
                    CompleteCallback complete)
    requires(!Config::kTakesUserValue);

  // The pool task of a download: runs the transfer and posts the completion.
  static bool briage_DownloadFile(std::shared_ptr<eWebExchangeData> data, void* user,
                                  CompleteCallback complete, std::weak_ptr<ui::WeakFlag> ownFlag,
                                  BasicWebRequest* client);

  // Runs the record's transfer on the calling thread; sets resultCode and success and
  // returns the success. In memory (empty filePath): GET, or POST by the configuration's
  // rule, the body (at most webrequest::kMaxInMemoryBody bytes) collected in `response`.
  bool Perform(eWebExchangeData& data);

  // Runs on the UI thread: the progress callback, while the caller's flag lives.
  void OnProgress(const std::weak_ptr<ui::WeakFlag>& callerFlag, const ProgressCallback& progress,
                  float value, double total, void* user);

  // Aborts the running transfers (within about a second) without waiting for them; later
  // ones send nothing and fail with result code -1. An aborted download removes its
  // ".tmp~" file: a quit leaves no partial file behind. Any thread.
  void AbortTransfers();

  // Aborts the running transfers and joins the pool. Queued transfers send nothing: the
  // main program completes them with result code -1, the updater drops them. Call before
  // static destruction; later downloads are refused.
  void Shutdown();

 protected:
  BasicWebRequest();
  ~BasicWebRequest() override;

 private:
  bool StartDownload(const std::string& url, const std::string& path, void* user,
                     std::weak_ptr<ui::WeakFlag> flag, ProgressCallback progress,
                     CompleteCallback complete);
  // Where an in-memory request's body goes.
  struct MemoryBody;

  // Runs one transfer of `data` to the normalised url; the exchange's success.
  bool Transfer(eWebExchangeData& data, const std::string& url);
  // Sets every option of the transfer on `handle`: URL and its policy, time-outs, method,
  // where the body goes (the download's file callbacks or `memory`), the header lines.
  void SetUpTransfer(CURL* handle, eWebExchangeData& data, const std::string& url, MemoryBody& memory,
                     curl_slist* headerLines);
  // Maps the finished transfer to `resultCode` and its success; a download's ".tmp~" file is
  // closed and, on success, moved over the target; an aborted one is removed.
  bool MapTransferResult(CURL* handle, CURLcode code, eWebExchangeData& data, const MemoryBody& memory) const;
  void PostCompletion(const std::shared_ptr<eWebExchangeData>& data);

  static std::size_t header_cb(char* buffer, std::size_t size, std::size_t count, void* context);
  static std::size_t write_file_cb(char* buffer, std::size_t size, std::size_t count, void* context);
  // `target` is a MemoryBody.
  static std::size_t write_mem_cb(char* buffer, std::size_t size, std::size_t count, void* target);
  static std::size_t drop_header_cb(char* buffer, std::size_t size, std::size_t count, void* unused);
  static int progress_cb(void* context, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t);
  static int abort_cb(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::atomic<bool> aborting{false};
  threadpool::threadpool pool{Config::kWorkers, Config::kQueue};
};

using eWebRequest = BasicWebRequest<webrequest::MainProgramConfig>;
using eUpdaterWebRequest = BasicWebRequest<webrequest::UpdaterConfig>;

extern template class BasicWebRequest<webrequest::MainProgramConfig>;
extern template class BasicWebRequest<webrequest::UpdaterConfig>;

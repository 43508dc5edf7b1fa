/*
 * Implements the HTTP client for both configurations. A download is committed to the worker pool,
 * where Perform normalises the URL and Transfer sets up a libcurl handle (SetUpTransfer), runs it
 * and turns the outcome into resultCode and success (MapTransferResult). The header callback
 * decides, answer by answer, whether the ".tmp~" file is opened afresh, appended to or left
 * closed; the write and progress callbacks act only while it is open. The shared aborting flag is
 * polled by the progress callbacks and checked before each transfer. Completions are relayed
 * through the UI thread so they follow every queued progress task.
 */
#include "services/eWebRequest/eWebRequest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "services/eWebRequest/http_text.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

// Applied to the first URL and to every redirect target.
constexpr char kAllowedProtocols[] = "http,https";
constexpr long kMaxRedirects = 30;
// A report needs more than this many milliseconds since the last one.
constexpr std::uint64_t kProgressIntervalMs = 1000;
// Large reads keep a local transfer at the speed of the disk.
constexpr long kDownloadBufferSize = 512 * 1024;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Size of the file, 0 when it does not exist, -1 when it cannot be examined.
std::int64_t FileSizeOrZero(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return info.st_size;
  // -1 can never equal a range start, which is checked to be non-negative.
  return errno == ENOENT ? 0 : -1;
}

bool FlushAndClose(std::FILE* file) {
  const bool flushed = std::fflush(file) == 0;
  // fclose runs even when the flush failed, so the stream is released either way; true only if
  // both succeeded.
  return std::fclose(file) == 0 && flushed;
}

// 304 succeeds only when no file was opened (MapTransferResult).
bool IsDownloadSuccessStatus(long status) { return status == 200 || status == 206 || status == 304; }

// The request's extra header lines as libcurl's list (null when there are none); lines
// that do not fit are left out.
curl_slist* HeaderLines(const std::vector<std::string>& headers) {
  curl_slist* lines = nullptr;
  for (const std::string& line : headers) {
    curl_slist* grown = curl_slist_append(lines, line.c_str());
    // On failure curl_slist_append returns null and leaves the list built so far intact, which is
    // kept and later freed.
    if (!grown) break;
    lines = grown;
  }
  return lines;
}

}  // namespace

template <class Config>
BasicWebRequest<Config>::BasicWebRequest() {
  // Paired with curl_global_cleanup in the destructor.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

template <class Config>
BasicWebRequest<Config>::~BasicWebRequest() {
  // The pool is stopped and joined first, so no worker is still inside libcurl at cleanup.
  Shutdown();
  curl_global_cleanup();
}

template <class Config>
void BasicWebRequest<Config>::AbortTransfers() {
  // Only sets the flag: running transfers see it in progress_cb or abort_cb, new ones in Perform.
  aborting = true;
}

template <class Config>
void BasicWebRequest<Config>::Shutdown() {
  AbortTransfers();
  pool.stop();
}

template <class Config>
bool BasicWebRequest<Config>::DownloadFile(const std::string& url, const std::string& path, void* user,
                                           std::weak_ptr<ui::WeakFlag> flag, ProgressCallback progress,
                                           CompleteCallback complete)
  requires Config::kTakesUserValue
{
  return StartDownload(url, path, user, std::move(flag), std::move(progress), std::move(complete));
}

template <class Config>
bool BasicWebRequest<Config>::DownloadFile(const std::string& url, const std::string& path,
                                           std::weak_ptr<ui::WeakFlag> flag, ProgressCallback progress,
                                           CompleteCallback complete)
  requires(!Config::kTakesUserValue)
{
  // The configuration without a user value passes null through.
  return StartDownload(url, path, nullptr, std::move(flag), std::move(progress), std::move(complete));
}

template <class Config>
bool BasicWebRequest<Config>::StartDownload(const std::string& url, const std::string& path, void* user,
                                            std::weak_ptr<ui::WeakFlag> flag, ProgressCallback progress,
                                            CompleteCallback complete) {
  auto data = std::make_shared<eWebExchangeData>();
  data->method = webrequest::kMethodDownload;
  data->url = url;
  data->callerFlag = flag;
  data->filePath = path;
  data->timeout = webrequest::kDownloadTimeout;
  data->threadId = ui::kThreadNetwork;

  auto context = std::make_unique<DownloadContext>();
  context->onProgress = std::move(progress);
  // The caller's flag is kept twice: in the record for the completion, in the context for the
  // progress tasks.
  context->callerFlag = std::move(flag);
  context->owner = this;
  context->userData = user;
  data->download = std::move(context);

  try {
    // A throw, such as after Shutdown, means nothing is queued and complete is never called.
    pool.commit(&BasicWebRequest::briage_DownloadFile, data, user, std::move(complete), GetWeakFlag(), this);
  } catch (const std::exception& e) {
    ORV_LOG("error", "download not started: %s", e.what());
    return false;
  }
  return true;
}

template <class Config>
bool BasicWebRequest<Config>::briage_DownloadFile(std::shared_ptr<eWebExchangeData> data, void* user,
                                                  CompleteCallback complete,
                                                  std::weak_ptr<ui::WeakFlag> ownFlag,
                                                  BasicWebRequest* client) {
  data->state = 0;
  const bool ok = client->Perform(*data);
  // The callback is attached only after the transfer, for the posted completion alone.
  if (complete) {
    data->onComplete = std::move(complete);
    data->userData = user;
  }
  // With the client's or the caller's flag gone, nothing is posted; the result is still returned.
  if (!ownFlag.expired() && !data->callerFlag.expired()) client->PostCompletion(data);
  return ok;
}

template <class Config>
void BasicWebRequest<Config>::PostCompletion(const std::shared_ptr<eWebExchangeData>& data) {
  auto deliver = ToWeakCallback([data] {
    // Rechecked at delivery, since the flag may expire while the task waits.
    if (!data->callerFlag.expired() && data->onComplete) data->onComplete(data, data->userData);
  });
  // The updater always targets the UI thread; the main program targets the record's threadId,
  // which is kThreadNetwork for downloads.
  const int target = Config::kCompleteOnUiThread ? ui::kThreadUI : data->threadId;
  if (target == ui::kThreadUI) {
    ui::ThreadManager::PostTask(ui::kThreadUI, deliver);
    return;
  }
  // Progress calls are queued on the UI thread; passing the completion through that same
  // queue lets every one of them run before it. Without a UI thread no progress runs.
  auto relay = ToWeakCallback([target, deliver] { ui::ThreadManager::PostTask(target, deliver); });
  // If posting to the UI thread fails, the completion goes straight to its target.
  if (!ui::ThreadManager::PostTask(ui::kThreadUI, relay)) ui::ThreadManager::PostTask(target, deliver);
}

template <class Config>
bool BasicWebRequest<Config>::Perform(eWebExchangeData& data) {
  // These stay when normalisation fails or aborting prevents the transfer.
  data.resultCode = -1;
  data.success = false;
  std::string url;
  if (!webrequest::NormalizeRequestUrl(data.url, url)) return false;
  const bool ok = !aborting && Transfer(data, url);
  // An aborted transfer is not resumed later: its partial file goes with it, also one its
  // caller made before the answer's body arrived or before the transfer could start.
  if (!ok && aborting && !data.filePath.empty()) std::remove((data.filePath + ".tmp~").c_str());
  // Lets the body be read as a C string; a download's response is just this byte.
  data.response.push_back('\0');
  data.success = ok;
  return ok;
}

template <class Config>
struct BasicWebRequest<Config>::MemoryBody {
  // Refers to the record's own vector; too_long is set by write_mem_cb.
  std::vector<char>& response;
  bool too_long = false;
};

template <class Config>
bool BasicWebRequest<Config>::Transfer(eWebExchangeData& data, const std::string& url) {
  CURL* handle = curl_easy_init();
  if (!handle) return false;
  MemoryBody memory{data.response};
  // Freed after curl_easy_cleanup, because libcurl uses the list without copying it for the whole
  // transfer.
  const std::unique_ptr<curl_slist, HeaderListDeleter> headerLines(HeaderLines(data.headers));
  SetUpTransfer(handle, data, url, memory, headerLines.get());
  const CURLcode code = curl_easy_perform(handle);
  const bool ok = MapTransferResult(handle, code, data, memory);
  curl_easy_cleanup(handle);
  return ok;
}

template <class Config>
void BasicWebRequest<Config>::SetUpTransfer(CURL* handle, eWebExchangeData& data, const std::string& url,
                                            MemoryBody& memory, curl_slist* headerLines) {
  curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, since transfers run on worker threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (data.timeout != 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(data.timeout));
  // In the main program the connect limit equals the total one, for example 1200 s for a download;
  // the updater uses 10 s.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   Config::kConnectTimeout != 0 ? Config::kConnectTimeout : static_cast<long>(data.timeout));

  // The updater POSTs whenever there is a body; the main program POSTs only for method 1, even
  // with an empty body.
  const bool post = Config::kPostWhenBody ? !data.postData.empty() : data.method == webrequest::kMethodPost;
  if (post) {
    // The size is always given, so an empty body never makes libcurl read standard input.
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.postData.size()));
    // libcurl reads the body from this pointer during the transfer; the record outlives Transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data.postData.c_str());
  }

  // A download is recognised by its file path, not by its method.
  DownloadContext* download = data.filePath.empty() ? nullptr : data.download.get();
  if (download) {
    download->handle = handle;
    download->tempPath = data.filePath + ".tmp~";
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, download);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_file_cb);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, download);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &progress_cb);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, download);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
  } else {
    data.response.clear();
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &drop_header_cb);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_mem_cb);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &memory);
    // Refused at once when the announced length is already too long.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(webrequest::kMaxInMemoryBody));
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_cb);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  }
  // Without this, libcurl calls neither progress_cb nor abort_cb, and aborting would go unseen.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  if (headerLines) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerLines);
}

template <class Config>
bool BasicWebRequest<Config>::MapTransferResult(CURL* handle, CURLcode code, eWebExchangeData& data,
                                                const MemoryBody& memory) const {
  DownloadContext* download = data.filePath.empty() ? nullptr : data.download.get();
  long status = 0;
  bool ok = false;
  if (memory.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    data.resultCode = CURLE_FILESIZE_EXCEEDED;
    // The swap also frees the vector's capacity.
    std::vector<char>().swap(data.response);
  } else if (code != CURLE_OK) {
    // For example CURLE_WRITE_ERROR, when write_file_cb refused the body of a 404.
    data.resultCode = code;
  } else {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    data.resultCode = static_cast<std::int32_t>(status);
    // In memory only 200 succeeds; downloads also take 206 and 304.
    ok = data.filePath.empty() ? status == 200 : IsDownloadSuccessStatus(status);
  }

  if (download) {
    if (download->file) {
      const bool closed = FlushAndClose(download->file);
      download->file = nullptr;
      // The file is closed in every case, but renamed only on success; otherwise the ".tmp~" file
      // stays, and a later 206 whose range starts at its size can continue it.
      ok = ok && closed && std::rename(download->tempPath.c_str(), data.filePath.c_str()) == 0;
    } else {
      ok = ok && status == 304;  // a 200 or 206 answer counts only once its file is in place
    }
  }
  return ok;
}

template <class Config>
std::size_t BasicWebRequest<Config>::header_cb(char* buffer, std::size_t size, std::size_t count, void* context) {
  auto& download = *static_cast<DownloadContext*>(context);
  const std::size_t bytes = size * count;
  long status = 0;
  // Read at each header line, so after a redirect it is the status of the current answer.
  curl_easy_getinfo(download.handle, CURLINFO_RESPONSE_CODE, &status);
  download.statusCode = static_cast<std::int32_t>(status);

  const std::string_view line(buffer, bytes);
  if (webrequest::IsHeaderBlockEnd(line)) {
    // The body of this answer follows: 200 starts the file afresh; 206 continues it, but
    // only when its range starts exactly where the file ends. Others write nothing.
    if (!download.file && download.statusCode == 200) {
      // Truncates any earlier partial file.
      download.file = std::fopen(download.tempPath.c_str(), "wb+e");
    } else if (!download.file && download.statusCode == 206 && download.rangeStart >= 0 &&
               download.rangeStart == FileSizeOrZero(download.tempPath)) {
      download.file = std::fopen(download.tempPath.c_str(), "abe");
    }
    // Cleared at each answer's end, so a range never carries over to the next answer.
    download.rangeStart = -1;
  } else if (auto start = webrequest::ContentRangeStart(line)) {
    download.rangeStart = *start;
  }
  return bytes;
}

template <class Config>
std::size_t BasicWebRequest<Config>::write_file_cb(char* buffer, std::size_t size, std::size_t count,
                                                   void* context) {
  auto& download = *static_cast<DownloadContext*>(context);
  if (!download.file) return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  // A short write returns fewer bytes, which libcurl treats as a write error.
  return std::fwrite(buffer, 1, size * count, download.file);
}

template <class Config>
std::size_t BasicWebRequest<Config>::write_mem_cb(char* buffer, std::size_t size, std::size_t count,
                                                  void* target) {
  auto& body = *static_cast<MemoryBody*>(target);
  const std::size_t bytes = size * count;
  // Written as a subtraction so it cannot overflow; the size never exceeds the limit, because
  // every append passes this check.
  if (bytes > webrequest::kMaxInMemoryBody - body.response.size()) {
    body.too_long = true;
    return 0;  // libcurl ends the transfer
  }
  body.response.insert(body.response.end(), buffer, buffer + bytes);
  return bytes;
}

template <class Config>
std::size_t BasicWebRequest<Config>::drop_header_cb(char*, std::size_t size, std::size_t count, void*) {
  // Headers of in-memory requests are consumed and discarded.
  return size * count;
}

template <class Config>
int BasicWebRequest<Config>::progress_cb(void* context, curl_off_t total, curl_off_t now, curl_off_t,
                                         curl_off_t) {
  auto& download = *static_cast<DownloadContext*>(context);
  BasicWebRequest* owner = download.owner;
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (owner->aborting) return 1;
  // Only the body that is kept counts: a redirect's or a failure's body opens no file.
  if (total <= 0 || download.file == nullptr) return 0;
  const auto tick = static_cast<std::uint64_t>(GetTickMilliseconds());
  // lastTick starts at 0, so the first report needs a tick above 1000.
  if (tick - download.lastTick <= kProgressIntervalMs) return 0;
  download.lastTick = tick;
  const double fraction = static_cast<double>(now) / static_cast<double>(total);
  // For example, now 250 of 1000 gives 0.25, or 25 with percent progress.
  download.progress = static_cast<float>(Config::kPercentProgress ? fraction * 100 : fraction);
  ui::ThreadManager::PostTask(
      ui::kThreadUI,
      owner->ToWeakCallback([owner, flag = download.callerFlag, callback = download.onProgress,
                             value = download.progress, total = static_cast<double>(total),
                             user = download.userData] { owner->OnProgress(flag, callback, value, total, user); }));
  return 0;
}

template <class Config>
int BasicWebRequest<Config>::abort_cb(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<BasicWebRequest*>(client)->aborting ? 1 : 0;
}

template <class Config>
void BasicWebRequest<Config>::OnProgress(const std::weak_ptr<ui::WeakFlag>& callerFlag,
                                         const ProgressCallback& progress, float value, double total,
                                         void* user) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // The flag is checked again on the UI thread, where the task runs later.
  if (callerFlag.expired() || !progress) return;
  if constexpr (Config::kPercentProgress) {
    progress(value, user);
  } else {
    progress(value, static_cast<float>(total), user);
  }
}

// Explicit instantiations matching the extern template declarations of the header.
template class BasicWebRequest<webrequest::MainProgramConfig>;
template class BasicWebRequest<webrequest::UpdaterConfig>;

#pragma once
// The native end of the page's command channel: the table of page commands, the
// requests waiting for their answer, and the one road by which answers and events
// reach the page. One router per process (get_mutable_instance); tests may build
// their own instances.
//
// Threads: command handlers, AsyncRsp, AddPendingRequest, StartJob and the tables run
// on the UI thread (0) only. AnsReq, Notify_Progress, MarkupSrvDone and the CommandJob
// records may be used on any thread: they only post. The folders and the upload method
// are set during start-up, before any command runs, and only read afterwards. The
// router is destroyed on the UI thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/serialization/singleton.hpp>

#include "Orvane/packing/package_builder.h"
#include "Orvane/router/ResponseHandle.h"
#include "Orvane/router/command_job.h"
#include "Orvane/router/commands/markup_tool.h"
#include "Orvane/router/request_records.h"
#include "Orvane/router/weak_control.h"
#include "Orvane/store/local_data_store.h"
#include "toolkit/cef_control.h"
#include "toolkit/file_dialog.h"
#include "toolkit/weak_callback.h"

// Handler of a page command: (browser control, param, asyncID, ddframe).
using CommandHandler = TClsMemFnDelegate_4Param<void, ui::CefControl*, const char*, const char*, const char*>;

class eJSRouteCmd : public boost::serialization::singleton<eJSRouteCmd>,
                    public virtual ui::SupportWeakCallback,
                    public ResponseHandle_0x<CommandHandler> {
 public:
  // One page request, shared by the table that holds it and the task that answers it.
  struct JS_CMD {
    WeakControl control;   // the browser control that made the request
    std::string asyncID;
    std::string ddframe;   // frame that receives the answer; empty: the main frame
    std::string response;  // the whole answer text (queued answers only)
    // The page call whose reply may carry the answer: set for answers given at once by
    // the handler of that very call (queued answers only); 0 otherwise.
    ui::PageCallId page_call = 0;
  };

  // Reads the upload method from "init.ini" beside the executable.
  eJSRouteCmd();
  // Reads "init.ini" from app_folder (ending with "/") instead.
  explicit eJSRouteCmd(const std::string& app_folder);
  ~eJSRouteCmd() override;

  // ---- Requests and answers ------------------------------------------------------------

  // Records a request that is answered later through AnsReq. False (and nothing is
  // recorded) when asyncID is already pending.
  bool AddPendingRequest(ui::CefControl* control, const std::string& asyncID, const std::string& ddframe);

  // Records the request as pending, as AddPendingRequest does, and returns the job
  // record a worker answers it through; nothing when asyncID is already pending.
  std::optional<CommandJob> StartJob(ui::CefControl* control, const std::string& asyncID,
                                     const std::string& ddframe);

  // Answers one request now: queues {"asyncID":..,"data":..} and posts its delivery to
  // "callAsyncJavascript" in the frame ddframe. A second answer for an asyncID whose
  // first answer is still queued is dropped. UI thread only.
  void AsyncRsp(ui::CefControl* control, std::string data, const std::string& asyncID, const std::string& ddframe);

  // Answers the pending request reqid (any thread). Empty or unknown ids are ignored;
  // an empty data is a valid answer.
  void AnsReq(std::string reqid, std::string data);

  // Posts a "progressBarUpdate" event for the request to the page (any thread).
  void Notify_Progress(const std::string& reqid, const std::string& fileName, float size, float progress);

  // Runs a command's handler for one page call (the page bridge, UI thread). An answer
  // the handler gives at once to that very request, in its frame, may travel in the reply
  // to the page call (ui::CefControl::CallJSFunctionInReply); the page sees the same call.
  void RunPageCommand(const CommandHandler& handler, ui::CefControl* control, const std::string& param,
                      const std::string& asyncID, const std::string& ddframe);

  // ---- Browser control and folders -------------------------------------------------------

  // The control of the latest page call; events go to it. Set by the page bridge.
  void SetControl(ui::CefControl* control) { control_ = WeakControl(control); }
  ui::CefControl* control() const { return control_.get(); }

  // "<data root>orvane", "<data root>models", "<data root>assets" (no trailing separator).
  void SetDataFolders(const std::string& data_folder, const std::string& models_folder,
                      const std::string& assets_folder);
  void SetZipWorkFolder(const std::string& zip_work_folder) { zip_work_folder_ = zip_work_folder; }
  // The open-file dialog of the pickers; without one every pick counts as cancelled.
  void SetFileDialog(std::shared_ptr<ui::FileDialog> dialog) { file_dialog_ = std::move(dialog); }

  const std::string& data_folder() const { return data_folder_; }
  const std::string& models_folder() const { return models_folder_; }
  const std::string& assets_folder() const { return assets_folder_; }
  const std::string& zip_work_folder() const { return zip_work_folder_; }
  // "default" selects the storage vendor's upload; anything else the HTTP PUT.
  const std::string& upload_method() const { return upload_method_; }
  // The AES key of an application's "task.json" files (any thread).
  std::string TaskFileKey(const std::string& appID) const;
  // The local data store of the data folder (any thread, once the folders are set).
  LocalDataStore Store() const { return LocalDataStore(data_folder_, task_key_suffix_); }

  // ---- Archives: 7-Zip run in the data folder; each call blocks until it ends ----------------
  // Results: the 7-Zip exit code (0 success), -errno when it could not start, -1 when
  // nothing could be prepared; its output goes to output. UnzipTo runs on any thread;
  // packing on "kThreadMisc" only, one package at a time (packages of an application share
  // their list file).

  // Packs the planned files of an application into "<zip work>/zipXXXXXX.tmp<appID>.zip"
  // (see PackageBuilder::PackFiles); archive receives its path.
  int BuildPackage(const std::vector<PackageEntry>& entries, const std::string& appID, std::string& archive,
                   std::string& output) const;
  // Packs a folder whole into "<zip work>/zipXXXXXX.tmp<suffix>".
  int ZipFolder(const std::string& folder, const std::string& suffix, std::string& archive,
                std::string& output) const;
  // Unpacks archive into destination, overwriting files of the same name.
  int UnzipTo(const std::string& archive, const std::string& destination, std::string& output) const;

  // ---- Entry points of the page bridge, the device bridge and the markup tool ----------------

  // One synchronous edit of the local data store ("CallNaviteFuncFileEdit").
  bool FileEdit(ui::CefControl* control, const char* param, std::string& output);

  // Device bridge (called on "kThreadControl"): a device's data link connected, one
  // complete frame from a device, a message to a device given up.
  void ConnectCB(std::uint64_t device_id);
  void BridgeRecvData(std::uint64_t device_id, std::string& data);
  void BridgeErrData(std::uint64_t device_id, const std::string& reqid, int code);

  // The map-markup tool's run ended (any thread): clears markup_running and hands the
  // answer on through "kThreadControl".
  void MarkupSrvDone(const CommandJob& job, const std::string& data);
  // How the map-markup tool's window is found; X11 unless a test says otherwise.
  void SetToolWindowFinderFactory(ToolWindowFinderFactory factory) { make_tool_window_finder_ = std::move(factory); }

  // How the program ends itself 2.5 s after a forced update's hand-over; called on a
  // helper thread. Start-up sets the orderly quit; without one the program keeps running.
  void SetQuitProgram(std::function<void()> quit) { quit_program_ = std::move(quit); }
  // The program's quit signal for long work (the application owns its source). Set during
  // start-up; tokens are read on any thread. Without one nothing is ever cancelled.
  void SetQuitToken(std::stop_token token) { quit_token_ = std::move(token); }
  const std::stop_token& quit_token() const { return quit_token_; }

  // The hand-over to the updater in app_folder's "update" folder (versionUpgrade).
  void StartUpdater(const _versionUpgrade& request, const std::string& app_folder);

  // True while a map-markup tool run is active.
  std::atomic<bool> markup_running{false};

 protected:
  friend class CommandJob;

  // A new record of one page call.
  static std::shared_ptr<JS_CMD> NewRequest(ui::CefControl* control, const std::string& asyncID,
                                            const std::string& ddframe);
  // Answers the pending request reqid and frees its id; unknown ids are ignored. UI thread only.
  void AnswerPending(const std::string& reqid, std::string data);
  // Sends the "progressBarUpdate" event of one request to the latest control. UI thread only.
  void SendProgress(const std::string& reqid, const std::string& fileName, float size, float progress);

  // Delivers the queued answer of asyncID on the UI thread (always posted).
  void callAsyncJavascript(const std::string& asyncID);
  // Sends one event {"data":..,"name":..} to the page's "callJavascript" in the main
  // frame; nothing happens without a control. The fourth text is not used.
  void callJavascript(ui::CefControl* control, const std::string& name, const std::string& data,
                      const std::string& unused);

  // ---- Command handlers: (control, param, asyncID, ddframe), UI thread ------------------------
  void Rsp_getBaseParameter(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_openBrowser(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_getDomain(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_setLocalData(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_getLocalData(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_buildLocalData(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_releaseDataToLocal(ui::CefControl* control, const char* param, const char* asyncID,
                              const char* ddframe);
  void Rsp_connect_device_socket(ui::CefControl* control, const char* param, const char* asyncID,
                                 const char* ddframe);
  void Rsp_device_socket_send(ui::CefControl* control, const char* param, const char* asyncID,
                              const char* ddframe);
  void Rsp_getLocalDataPath(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_pushLocalData(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_verifyLocalData(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_jsonBase64Transform(ui::CefControl* control, const char* param, const char* asyncID,
                               const char* ddframe);
  void Rsp_device_socket_heartbeat(ui::CefControl* control, const char* param, const char* asyncID,
                                   const char* ddframe);
  void Rsp_versionUpgrade(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_pluginSelect(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_resourceSelect(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_buildTrainingData(ui::CefControl* control, const char* param, const char* asyncID,
                             const char* ddframe);
  void Rsp_releaseTrainingDataToLocal(ui::CefControl* control, const char* param, const char* asyncID,
                                      const char* ddframe);
  void Rsp_getTrainingDir(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_fileOperation(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_getTrainingEditPath(ui::CefControl* control, const char* param, const char* asyncID,
                               const char* ddframe);
  void Rsp_getMapRouteDir(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void Rsp_openMapRouteProcess(ui::CefControl* control, const char* param, const char* asyncID,
                               const char* ddframe);

  // Local data store and file operations: post the write or read of one file to "kThreadMisc".
  void async_set(std::string asyncID, _LocalData request);
  void async_get(std::string asyncID, _LocalData request);
  void async_set(std::string asyncID, _FILEOPERATION request);
  void async_get(std::string asyncID, _FILEOPERATION request);
  // A "set" or "get" of either record: recorded as pending (nothing more when asyncID already
  // is) and handed to async_set or async_get. False, with nothing done, for any other type.
  template <typename FileRequest>
  bool PostFileWork(ui::CefControl* control, const std::string& asyncID, const std::string& ddframe,
                    FileRequest& request);

  // Data verification and image conversion, on "kThreadMisc".
  void VerifyLocalFiles(const CommandJob& job, const _verifyLocalData& request) const;
  void RunJsonBase64Transform(const CommandJob& job, const std::string& json_path,
                              const std::string& image_folder) const;

  // File pickers (UI thread). PickFiles shows the open-file dialog for the control's window
  // and returns the picked paths, none on cancel. selectFile picks one package: false when
  // the dialog gave no file, true once its check was posted to "kThreadMisc", where
  // CheckPackageFile answers the job with what the size check and the package reader found.
  std::vector<std::string> PickFiles(ui::CefControl* control, const ui::OpenFileOptions& options);
  bool selectFile(ui::CefControl* control, const CommandJob& job, std::uint64_t size_limit);
  static void CheckPackageFile(const CommandJob& job, std::uint64_t size_limit, const std::vector<std::string>& paths);

  // Packing workers ("kThreadMisc"): pack (a training folder only when it exists, given as
  // an absolute path or inside the data folder, and its name suffix is empty or one plain
  // name), upload the archive when 7-Zip succeeded and delete it, then answer
  // {"code","error","message"}.
  void ZipAndUpload(const std::vector<PackageEntry>& entries, const std::string& appID, const CommandJob& job,
                    const _OBS_SIGN& sign);
  void ZipTrainingAndUpload(const std::string& localDir, const std::string& fileName, const CommandJob& job,
                            const _OBS_SIGN& sign);
  void UploadAndAnswer(int exit_code, const std::string& archive, std::string output, const CommandJob& job,
                       const _OBS_SIGN& sign) const;
  // The package builder over the router's folders and 7-Zip program.
  PackageBuilder Packer() const;

  // Pushes ("kThreadMisc"): pack the planned files, answer {"code":404,"error":<7-Zip's
  // output>} when that fails, else hand the archive to the device's file link, whose
  // reports reach OnPushProgress on the UI thread: progress events, then the answer
  // {"code":0,"error":""} with the archive deleted, or {"code":404,"error":"err:<code>"}.
  void PushPackage(const std::vector<PackageEntry>& entries, const std::string& appID, const CommandJob& job,
                   std::uint64_t device_id);
  void OnPushProgress(const CommandJob& job, const std::string& archive, std::uint64_t sent, std::uint64_t total,
                      int code);

  // ---- Data downloads (commands/downloads.cpp) ------------------------------------------------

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
  // (the job is freed with its last holder). UI thread first, kThreadNetwork afterwards.
  void LoopDownload(std::shared_ptr<ReleaseContentData> job);
  // Completion of one archive of a chain: unpack, encrypt task files, move, go on (kThreadNetwork).
  void OnContentDownloaded(std::shared_ptr<ReleaseContentData> job, TransferOutcome outcome);
  // Completion of a "releaseTrainingDataToLocal" download: unpack and answer (kThreadNetwork).
  void OnTrainingDownloaded(const ReleaseTrainingData& job, TransferOutcome outcome);

  // ---- State (UI thread only, unless said otherwise) ------------------------------------------

  // The page call whose handler runs now (RunPageCommand).
  struct AnsweringCall {
    const ui::CefControl* control;
    std::string asyncID;
    std::string ddframe;
    ui::PageCallId page_call;
  };
  std::optional<AnsweringCall> answering_;
  // Answers made but not yet delivered, by asyncID.
  std::unordered_map<std::string, std::shared_ptr<JS_CMD>> async_answers_;
  // Control of the latest page call.
  WeakControl control_;
  // "connect_device_socket" requests waiting for their connection, by device id.
  std::map<std::uint64_t, std::shared_ptr<JS_CMD>> connect_requests_;
  // Requests answered later through AnsReq, by asyncID.
  std::map<std::string, std::shared_ptr<JS_CMD>> pending_requests_;
  // Set before any command runs, read on any thread afterwards.
  std::string app_folder_;  // where "init.ini" is read, ending with "/"
  std::string data_folder_;
  std::string models_folder_;
  std::string assets_folder_;
  std::string zip_work_folder_;
  std::string upload_method_;
  // Four characters that follow the application id in task-file keys ("init.ini").
  std::string task_key_suffix_;
  // Finds the map-markup tool's window.
  ToolWindowFinderFactory make_tool_window_finder_ = MakeX11ToolWindowFinder;
  // Set during start-up (SetQuitProgram).
  std::function<void()> quit_program_;
  std::stop_token quit_token_;
  // The pickers' dialog, set at start-up.
  std::shared_ptr<ui::FileDialog> file_dialog_;

 private:
  // The handler of the commands that do nothing.
  void DoNothing(ui::CefControl* control, const char* param, const char* asyncID, const char* ddframe);
  void RegisterCommands();
};

template <typename FileRequest>
bool eJSRouteCmd::PostFileWork(ui::CefControl* control, const std::string& asyncID, const std::string& ddframe,
                               FileRequest& request) {
  const bool set = request.type == "set";
  if (!set && request.type != "get") return false;
  if (!AddPendingRequest(control, asyncID, ddframe)) return true;
  if (set) {
    async_set(asyncID, std::move(request));
  } else {
    async_get(asyncID, std::move(request));
  }
  return true;
}

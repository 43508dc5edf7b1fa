// File push over a file link, on the control thread: one file at a time in the order
// offered; each is announced by size and MD5 on every connection, the device answers
// with the offset it holds, the rest follows as raw bytes; once the device's TCP has
// acknowledged the last byte, a pause, done, then "UPLOAD_END".

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "services/eAVClient/device_event_loop.h"
#include "services/eAVClient/eAVClient.h"
#include "common/logging/logging.h"
#include "common/misctools/misctools.h"
#include "common/text/textcodec.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

constexpr auto kPauseBeforeEnd = std::chrono::milliseconds(1000);

unsigned long long Ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

std::optional<std::uint64_t> ReadFileSize(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// Opens a file to push; it stays open while it streams on this connection. Non-blocking,
// so a FIFO put in its place cannot stall the control thread; regular files only.
std::shared_ptr<const platform::UniqueFd> OpenForPush(const std::string& path) {
  auto file = std::make_shared<platform::UniqueFd>(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (!file->valid() || fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  return file;
}

}  // namespace

bool eAVClient::SendFile(std::string id, std::string path, std::weak_ptr<ui::WeakFlag> guard, int thread_id,
                         FileProgressCallback progress) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (!IsConnected()) {
    ORV_LOG("error", "tcp not connect dont send fail!! %llu, %s", Ull(owner_id_), label_.c_str());
    Write_error_report(id, kFileNotWritten);
    return false;
  }
  if (files_.count(id) != 0) {
    ORV_LOG("error", "###---tcp send file id exist dont send fail!! %s, %llu, %s", id.c_str(), Ull(owner_id_),
            label_.c_str());
    return false;
  }
  const std::optional<std::uint64_t> size = ReadFileSize(path);
  if (!size || *size == 0) return false;

  File_CTX& file = files_[id];
  file.thread_id = thread_id;
  file.size = *size;
  file.id = id;
  file.path = std::move(path);
  file.guard = std::move(guard);
  file.progress = std::move(progress);
  pending_files_.push_back(id);
  // Announced once its MD5 is known (RemindFirstPendingFile), if it is the first by then.
  ComputeDigest(id, file.path);
  if (pending_files_.size() >= 2) {
    ORV_LOG("tcp", "###---late send file, queue size=%d, wait... %llu, %s", static_cast<int>(pending_files_.size()),
            Ull(owner_id_), label_.c_str());
    return false;
  }
  return files_.count(id) != 0;  // false when its digest already failed
}

void eAVClient::ComputeDigest(const std::string& id, const std::string& path) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  // A large file takes seconds: the control thread serves every link meanwhile.
  const std::weak_ptr<ui::WeakFlag> flag = weak_flag_;
  const bool posted = ui::ThreadManager::PostTask(ui::kThreadMultiproc, ui::WeakCallback(flag, [this, flag, id, path] {
    std::string md5 = GetFileMd5Hex(path);
    ui::ThreadManager::PostTask(ui::kThreadControl,
                                ui::WeakCallback(flag, [this, id, md5 = std::move(md5)] { OnDigest(id, md5); }));
  }));
  if (!posted) OnDigest(id, GetFileMd5Hex(path));
}

void eAVClient::OnDigest(const std::string& id, const std::string& md5) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  auto it = files_.find(id);
  if (it == files_.end()) return;
  if (md5.empty()) {
    DropUnreadableFile(id);
  } else {
    it->second.md5 = md5;
  }
  RemindFirstPendingFile();
}

bool eAVClient::AnnounceFile(File_CTX& file) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  const std::string text = devlink::MakeFileAnnouncement(file.size, file.md5);
  const bool sent = SendMsg(file.id, text.data(), static_cast<unsigned>(text.size()), weak_flag_,
                            ui::kThreadControl, nullptr, false);
  if (sent) {
    announced_file_ = file.id;
    announced_connection_ = active_connection_;
  }
  return sent;
}

bool eAVClient::HasPendingFile() const {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  return !pending_files_.empty();
}

void eAVClient::try_send_remind_file() {
  PostToControl([this] { RemindFirstPendingFile(); });
}

void eAVClient::RemindFirstPendingFile() {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  while (!pending_files_.empty()) {
    const std::string id = pending_files_.front();
    auto it = files_.find(id);
    if (it == files_.end()) {
      pending_files_.erase(pending_files_.begin());
      continue;
    }
    // Its digest is still being computed, or there is no connection to announce it on.
    if (it->second.md5.empty() || !IsConnected()) return;
    // Already announced here, or streaming: the device's answer is on its way.
    if (id == announced_file_ && announced_connection_ == active_connection_) return;
    if (std::any_of(queue_.begin(), queue_.end(), [&](const auto& unit) { return unit->is_file() && unit->id == id; })) {
      return;
    }
    const std::optional<std::uint64_t> size = ReadFileSize(it->second.path);
    if (!size) {
      DropUnreadableFile(id);
      continue;
    }
    it->second.size = *size;
    AnnounceFile(it->second);
    return;
  }
}

// ---- the device's ready answer ----

void eAVClient::OfferToFileExchange(const unsigned char* data, std::size_t size) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  file_frames_.Feed(data, size, [this](std::string_view text) {
    const std::optional<std::uint64_t> offset = devlink::ParseReadyAnswer(text);
    if (!offset) return;
    ORV_LOG("tcp", "####---recv file ready msg:%.*s", static_cast<int>(text.size()), text.data());
    std::printf("###---file ready num:%llu\n", Ull(*offset));
    std::fflush(stdout);
    Sendfile_core(*offset, connection_.load());
  });
}

void eAVClient::Sendfile_core(std::uint64_t offset, std::uint32_t connection) {
  PostToControl([this, offset, connection] { StartFileFromOffset(offset, connection); });
}

void eAVClient::StartFileFromOffset(std::uint64_t offset, std::uint32_t connection) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (pending_files_.empty()) return;
  const std::string id = pending_files_.front();
  auto it = files_.find(id);
  if (it == files_.end()) return;
  // One answer per announcement, on the connection that carried it.
  if (announced_file_ != id || announced_connection_ != connection || connection != active_connection_) {
    ORV_LOG("tcp", "ready answer without an announcement ignored, %s", label_.c_str());
    return;
  }
  announced_file_.clear();
  File_CTX& file = it->second;
  // The device counts the raw bytes of the size it was told (file.size), whatever the
  // file holds now: a file that has become shorter ends as unreadable.
  std::shared_ptr<const platform::UniqueFd> opened = OpenForPush(file.path);
  if (!opened) {
    const bool device_waits = offset < file.size;
    DropUnreadableFile(id);  // removes the record
    if (device_waits) {
      EndConnection("file no longer readable");  // the device waits for its raw bytes
    } else {
      RemindFirstPendingFile();
    }
    return;
  }
  ORV_LOG("file", "query file send progress %s %llu/%llu, %s", id.c_str(), Ull(offset), Ull(file.size),
          label_.c_str());
  if (offset < file.size) {
    file.offset = offset;
    auto unit = std::make_shared<SEND_UNIT>();
    unit->id = id;
    unit->path = file.path;
    unit->offset = offset;
    unit->total = file.size;
    unit->file = std::move(opened);
    push_unit(std::move(unit));
    return;
  }
  // The device holds the whole file already: done, no data and no end message.
  ReportFile(id, 0, kFileDone);
  ORV_LOG("file", "query file send complete remove from queue %s, %s", id.c_str(), label_.c_str());
  RemindFirstPendingFile();
}

// ---- streaming ----

void eAVClient::SendFileUnit(SEND_UNIT& unit) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  const std::uint64_t remaining = unit.total - unit.offset;
  if (remaining == 0) {
    if (unit.acknowledged) {
      FinishFile(queue_.front());
    } else {
      AwaitAcknowledgement(unit);
    }
    return;
  }
  // The loop reads and writes the rest chunk by chunk (a short read sends only the bytes
  // read) and reports progress; an empty read ends the file (OnStreamEnded).
  HandUnitToLoop(queue_.front());
}

// Every byte has left the output buffer; "sent" is not "received" (the kernel's buffers
// hold megabytes), so the file waits until the device's TCP has acknowledged them all.
void eAVClient::AwaitAcknowledgement(SEND_UNIT& unit) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  AcknowledgeWatch watch;
  watch.connection = active_connection_;
  watch.sequence = ++next_sequence_;
  watch.progress_at = std::chrono::steady_clock::now();
  const std::uint32_t client_id = registry_id_;
  // Without the loop the unit waits until another event starts a step.
  if (!devlink::PostToDeviceLoop([client_id, watch] { acknowledge_check_cb(client_id, watch); })) return;
  awaited_ = watch.sequence;
  ORV_LOG("file", "all of %s written, waiting for the device's acknowledgement, %s", unit.id.c_str(),
          label_.c_str());
}

void eAVClient::OnFileAcknowledged(std::uint64_t sequence) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (sequence != awaited_ || queue_.empty() || !queue_.front()->is_file()) return;
  awaited_ = 0;
  queue_.front()->acknowledged = true;
  Send_Core();
}

void eAVClient::FinishFile(const std::shared_ptr<SEND_UNIT>& unit) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  // The device is given a moment to take the last bytes in before the end message.
  std::this_thread::sleep_for(kPauseBeforeEnd);
  // Lost meanwhile: the file stays pending, and the next connection's announcement lets
  // the device say what it holds.
  if (!IsConnected()) return;
  const std::string id = unit->id;
  const std::uint64_t end = unit->offset;
  ReportFile(id, end, kFileDone);
  queue_.pop_front();
  const std::string text = FormatString("%s", devlink::kUploadEnd);
  SendMsg(id, text.data(), static_cast<unsigned>(text.size()), weak_flag_, ui::kThreadControl,
          [this, id, end](bool) {
            std::printf("finish send end, %s, %d\n", id.c_str(), static_cast<int>(end));
            std::fflush(stdout);
            ORV_LOG("file", "send next file: %s", label_.c_str());
            try_send_remind_file();
          },
          false);
  post_send_core();
}

// ---- reports ----

void eAVClient::call_FileSend_CB(const std::string& id, std::uint64_t position, int code) {
  PostToControl([this, id, position, code] { ReportFile(id, position, code); });
}

void eAVClient::ReportFile(const std::string& id, std::uint64_t position, int code) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  auto it = files_.find(id);
  if (it == files_.end()) return;
  if (code == kFileProgress) it->second.offset = position;
  const File_CTX file = it->second;
  if (code == kFileDone) {
    files_.erase(it);
    RemovePendingId(id);
  }
  help_call_back(file, code);
}

void eAVClient::help_call_back(const File_CTX& file, int code) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (!file.progress || file.guard.expired()) return;
  ui::ThreadManager::PostTask(
      file.thread_id, ui::WeakCallback(file.guard, [progress = file.progress, id = file.id, path = file.path,
                                                    offset = file.offset, size = file.size, code] {
        progress(id, path, offset, size, code);
      }));
}

void eAVClient::DropUnreadableFile(const std::string& id) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  auto it = files_.find(id);
  if (it == files_.end()) return;
  const File_CTX file = it->second;
  files_.erase(it);
  RemovePendingId(id);
  ORV_LOG("file", "file no longer readable, dropped %s, %s", id.c_str(), label_.c_str());
  help_call_back(file, kFileUnreadable);
}

void eAVClient::RemovePendingId(const std::string& id) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  auto it = std::find(pending_files_.begin(), pending_files_.end(), id);
  if (it != pending_files_.end()) pending_files_.erase(it);
}

// The send queue of a link, on the control thread: messages are queued whole and
// handed to the loop one chunk at a time; the next chunk is prepared only when the
// previous one has drained from the output buffer (or could not be written).

#include <algorithm>

#include "services/eAVClient/device_event_loop.h"
#include "services/eAVClient/eAVClient.h"
#include "common/logging/logging.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {
unsigned long long Ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }
}  // namespace

bool eAVClient::IsConnected() const {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  return state_ == kConnected && active_connection_ == connection_.load();
}

bool eAVClient::SendMsg(std::string id, const char* data, unsigned length, std::weak_ptr<ui::WeakFlag> guard,
                        int completion_thread, Completion completion, bool cache_if_offline) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  auto unit = std::make_shared<SEND_UNIT>();
  unit->bytes = devlink::BuildFrame(data, length);
  unit->id = id;
  unit->completion = std::move(completion);
  unit->guard = std::move(guard);
  unit->completion_thread = completion_thread;
  if (IsConnected()) {
    push_unit(std::move(unit));
    return true;
  }
  if (cache_if_offline) {
    offline_cache_ = true;
    queue_.push_back(std::move(unit));  // leaves when the link connects
  }
  ORV_LOG("error", "tcp not connect dont send!! %llu, %s", Ull(owner_id_), label_.c_str());
  Write_error_report(id, -1);
  return false;
}

void eAVClient::push_unit(std::shared_ptr<SEND_UNIT> unit) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  queue_.push_back(std::move(unit));
  if (queue_.size() == 1) {
    post_send_core();
  } else {
    ORV_LOG("tcp", "!!!push cache wait size=%d, %llu, %s", static_cast<int>(queue_.size()), Ull(owner_id_),
            label_.c_str());
  }
}

void eAVClient::post_send_core() {
  PostToControl([this] { Send_Core(); });
}

void eAVClient::Send_Core() {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (awaited_ != 0) return;  // the loop holds the head unit; its result moves it on
  if (state_ != kConnected) {
    if (!offline_cache_) EmptyQueue();
    return;
  }
  if (!IsConnected()) return;  // the new connection is taken up first (OnConnected)
  if (queue_.empty()) return;
  SEND_UNIT& head = *queue_.front();
  head.offset += head.in_flight;
  head.in_flight = 0;
  if (head.is_file()) {
    SendFileUnit(head);
  } else {
    SendMessageUnit(head);
  }
}

void eAVClient::SendMessageUnit(SEND_UNIT& unit) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  const std::uint64_t remaining = unit.bytes.size() - unit.offset;
  if (remaining == 0) {
    Write_error_report(unit.id, 0);
    NotifyPop();
    queue_.pop_front();
    post_send_core();
    return;
  }
  HandUnitToLoop(queue_.front());
}

void eAVClient::HandUnitToLoop(const std::shared_ptr<SEND_UNIT>& unit) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  EVENT_CTX ctx;
  ctx.client_id = registry_id_;
  ctx.unit = unit;
  ctx.offset = unit->offset;
  ctx.end = unit->is_file() ? unit->total : unit->bytes.size();
  ctx.last_progress_ms = unit->last_progress_ms;
  ctx.sequence = ++next_sequence_;
  ctx.connection = active_connection_;
  const std::uint64_t sequence = ctx.sequence;
  const std::uint64_t handed = ctx.end - ctx.offset;
  // Without the loop the unit waits (in flight 0) until another event starts a step.
  if (!devlink::PostToDeviceLoop([ctx = std::move(ctx)]() mutable { write_chunk_cb(std::move(ctx)); })) return;
  unit->in_flight = handed;
  awaited_ = sequence;
}

void eAVClient::OnStreamEnded(std::uint64_t sequence, std::uint64_t offset, std::int64_t last_progress_ms,
                              StreamEnd how) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  // A unit given up meanwhile (queue emptied, new connection) has nothing to move on.
  if (sequence != awaited_ || queue_.empty()) return;
  awaited_ = 0;
  SEND_UNIT& head = *queue_.front();
  head.in_flight = offset - head.offset;  // what the loop got through
  head.last_progress_ms = last_progress_ms;
  if (how != StreamEnd::kUnreadable) {
    Send_Core();
    return;
  }
  head.offset = offset;
  head.in_flight = 0;
  ORV_LOG("tcp", "fread file size end:%llu/%llu", Ull(head.offset), Ull(head.total));
  const std::string id = head.id;
  queue_.pop_front();
  DropUnreadableFile(id);
  // The device still counts the file's raw bytes: the next file is announced on the
  // next connection.
  EndConnection("file no longer readable");
}

void eAVClient::Write_error_report(const std::string& id, int code) {
  PostToControl([this, id, code] { ReportResult(id, code); });
  if (code < 0) call_FileSend_CB(id, 0, code);
}

void eAVClient::ReportResult(const std::string& id, int code) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (code < 0 && !queue_.empty()) {
    const int errors = ++queue_.front()->error_count;
    ORV_LOG("tcp", "###---send error %s times %d", id.c_str(), errors);
  }
  if (!write_error_cb_) return;
  if (code >= 0) {
    write_error_cb_(owner_id_, write_error_user_, id.c_str(), code);
    return;
  }
  const int errors = queue_.empty() ? 0 : queue_.front()->error_count;
  if (errors < kMaxSendErrors) return;
  GiveUpQueue();
  ORV_LOG("tcp", "###---send error %s times %d, clean queue", id.c_str(), errors);
  write_error_cb_(owner_id_, write_error_user_, id.c_str(), code);
}

void eAVClient::NotifyPop() {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  const SEND_UNIT& head = *queue_.front();
  if (!head.completion || head.guard.expired()) return;
  ui::ThreadManager::PostTask(head.completion_thread,
                              ui::WeakCallback(head.guard, [completion = head.completion] { completion(true); }));
}

void eAVClient::Clear_SendQueue() {
  // The flag is read on the control thread, where a cached send may have just set it.
  PostToControl([this] {
    if (!offline_cache_) EmptyQueue();
  });
}

void eAVClient::EmptyQueue() {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  queue_.clear();
  awaited_ = 0;
}

// A unit whose bytes have started on this connection cannot be taken back: the device
// would read whatever follows as its rest. Giving up the unit the loop is writing (or a
// file the device waits for) ends the connection, so the device starts clean on the next
// one; units still waiting are simply dropped.
void eAVClient::GiveUpQueue() {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (!queue_.empty() && IsConnected()) {
    const SEND_UNIT& head = *queue_.front();
    if (head.is_file() ? head.offset < head.total : awaited_ != 0) EndConnection("unit given up while being sent");
  }
  EmptyQueue();
}

void eAVClient::EndConnection(const char* why) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  const std::uint32_t connection = active_connection_;
  active_connection_ = 0;  // nothing more goes out on it
  const std::uint32_t id = registry_id_;
  devlink::PostToDeviceLoop([id, connection, why] {
    if (eAVClient* link = FindById(id)) link->EndConnectionOnLoop(connection, why);
  });
}

void eAVClient::OnConnected(std::uint32_t connection) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  if (connection != connection_.load()) return;  // a later connection is on its way
  active_connection_ = connection;
  awaited_ = 0;
  if (connect_cb_ && !offline_cache_) EmptyQueue();
  // What the lost connection cut starts again from its first byte; files are
  // announced again and the device names where they resume.
  std::erase_if(queue_, [](const std::shared_ptr<SEND_UNIT>& unit) { return unit->is_file(); });
  if (!queue_.empty()) {
    queue_.front()->offset = 0;
    queue_.front()->in_flight = 0;
  }
  announced_file_.clear();
  RemindFirstPendingFile();
  Send_Core();
}

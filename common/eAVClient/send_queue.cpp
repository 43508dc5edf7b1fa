// The send queue of a link, on the control thread: messages are queued whole and
// handed to the loop one chunk at a time; the next chunk is prepared only when the
// previous one has drained from the output buffer (or could not be written).

#include <algorithm>

#include "common/eAVClient/device_event_loop.h"
#include "common/eAVClient/eAVClient.h"
#include "common/logging/logging.h"
#include "toolkit/thread.h"

namespace {
unsigned long long Ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }
}  // namespace

bool eAVClient::IsConnected() const {
  return state_ == kConnected && active_connection_ == connection_.load();
}

bool eAVClient::SendMsg(std::string id, const char* data, unsigned length, std::weak_ptr<ui::WeakFlag> guard,
                        int completion_thread, Completion completion, bool cache_if_offline) {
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
  queue_.push_back(std::move(unit));
  if (queue_.size() == 1) {
    post_send_core();
  } else {
    ORV_LOG("tcp", "!!!push cache wait size=%d, %llu, %s", static_cast<int>(queue_.size()), Ull(owner_id_),
            label_.c_str());
  }
}

void eAVClient::post_send_core(std::uint64_t finished_chunk) {
  PostToControl([this, finished_chunk] { Send_Core(finished_chunk); });
}

void eAVClient::Send_Core(std::uint64_t finished_chunk) {
  if (finished_chunk != 0) {
    if (finished_chunk != awaited_chunk_) return;  // a chunk of an earlier connection
    awaited_chunk_ = 0;
  } else if (awaited_chunk_ != 0) {
    return;  // a chunk is out; its drain moves the unit on
  }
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
    SendFileChunk(head);
  } else {
    SendMessageChunk(head);
  }
}

void eAVClient::SendMessageChunk(SEND_UNIT& unit) {
  const std::uint64_t remaining = unit.bytes.size() - unit.offset;
  if (remaining == 0) {
    Write_error_report(unit.id, 0);
    NotifyPop();
    queue_.pop_front();
    post_send_core();
    return;
  }
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkLimit));
  const auto begin = unit.bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset);
  HandChunkToLoop(unit, std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(size)));
}

bool eAVClient::HandChunkToLoop(SEND_UNIT& unit, std::vector<unsigned char> chunk) {
  EVENT_CTX ctx;
  ctx.client_id = registry_id_;
  ctx.id = unit.id;
  ctx.is_file = unit.is_file();
  ctx.sequence = ++next_chunk_;
  ctx.connection = active_connection_;
  const std::uint64_t size = chunk.size();
  ctx.chunk = std::move(chunk);
  const std::uint64_t sequence = ctx.sequence;
  // Without the loop the unit waits (in flight 0) until another event starts a step.
  if (!devlink::PostToDeviceLoop([ctx = std::move(ctx)] { write_chunk_cb(ctx); })) return false;
  unit.in_flight = size;
  awaited_chunk_ = sequence;
  return true;
}

void eAVClient::Write_error_report(const std::string& id, int code) {
  PostToControl([this, id, code] { ReportResult(id, code); });
  if (code < 0) call_FileSend_CB(id, 0, code);
}

void eAVClient::ReportResult(const std::string& id, int code) {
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
  EmptyQueue();
  ORV_LOG("tcp", "###---send error %s times %d, clean queue", id.c_str(), errors);
  write_error_cb_(owner_id_, write_error_user_, id.c_str(), code);
}

void eAVClient::NotifyPop() {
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
  queue_.clear();
  awaited_chunk_ = 0;
}

void eAVClient::OnConnected(std::uint32_t connection) {
  if (connection != connection_.load()) return;  // a later connection is on its way
  active_connection_ = connection;
  awaited_chunk_ = 0;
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

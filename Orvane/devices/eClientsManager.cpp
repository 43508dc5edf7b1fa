/*
 * Implements the device manager in two layers. Public calls and the link's loop-thread callbacks
 * only copy their arguments and post a task. The control-thread Do and On functions then find the
 * device record, drive its two eAVClient links and make the reports. Received bytes go from
 * recvRemoteDataCB through OnDataLinkBytes into the record's frame reader, and whole messages come
 * out in OnFrame. The report set is the one state shared across threads: it is swapped whole under
 * a mutex and read as a shared snapshot.
 */
#include "Orvane/devices/eClientsManager.h"

#include <cstdio>
#include <utility>

#include "Orvane/devices/message_summary.h"
#include "common/logging/logging.h"
#include "toolkit/thread.h"
#include "toolkit/thread_check.h"

namespace {

// The device id travels as the link's user value. The pointer holds the number itself, never an
// address, and UserDevice turns it back.
void* DeviceUser(std::uint64_t device_id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(device_id)); }
std::uint64_t UserDevice(void* user) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(user)); }

unsigned long long Ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

// The user value the write-error callback is installed with; nothing reads it.
void* const kWriteErrorUser = reinterpret_cast<void*>(std::uintptr_t{2});

}  // namespace

// ---- reports ----

void eClientsManager::SetReports(Reports reports) {
  // The new set is built before the lock is taken, so only the pointer swap happens under it.
  auto shared = std::make_shared<const Reports>(std::move(reports));
  std::lock_guard lock(reports_mutex_);
  reports_ = std::move(shared);
}

// The copy keeps this set alive while a caller runs one of its functions, even if SetReports
// replaces it meanwhile. The pointer is never null, so callers dereference it directly.
std::shared_ptr<const eClientsManager::Reports> eClientsManager::reports() const {
  std::lock_guard lock(reports_mutex_);
  return reports_;
}

void eClientsManager::PostToControl(std::function<void()> task) const {
  ui::ThreadManager::PostTask(ui::kThreadControl, ToWeakCallback(std::move(task)));
}

// The pointer stays valid: clients_ owns the records, and nothing here erases from it.
eClientsManager::RmtClient* eClientsManager::Find(std::uint64_t device_id) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  const auto it = clients_.find(device_id);
  return it == clients_.end() ? nullptr : it->second.get();
}

// ---- public operations: copy and post ----

void eClientsManager::Connect(std::uint64_t device_id, const char* host, short port, short file_port,
                              ConnectedAnswer connected) {
  // The host is copied now, since the caller's char pointer need not outlive this call. A null
  // host becomes empty.
  PostToControl([this, device_id, host = std::string(host ? host : ""), port, file_port,
                 connected = std::move(connected)] { DoConnect(device_id, host, port, file_port, connected); });
}

void eClientsManager::SendData(std::uint64_t device_id, const std::string& request_id, const std::string& data,
                               RefusedAnswer refused) {
  PostToControl([this, device_id, request_id, data, refused = std::move(refused)] {
    DoSendData(device_id, request_id, data, refused);
  });
}

void eClientsManager::SendHeartbeat(std::uint64_t device_id, const std::string& request_id,
                                    const std::string& data, RefusedAnswer refused) {
  PostToControl([this, device_id, request_id, data, refused = std::move(refused)] {
    DoSendHeartbeat(device_id, request_id, data, refused);
  });
}

void eClientsManager::SendFile(std::uint64_t device_id, const std::string& request_id, const std::string& path,
                               std::weak_ptr<ui::WeakFlag> guard, int thread_id, FileProgressCallback progress) {
  PostToControl([this, device_id, request_id, path, guard = std::move(guard), thread_id,
                 progress = std::move(progress)] {
    // An unknown device drops the push without calling progress.
    RmtClient* client = Find(device_id);
    if (client == nullptr) return;
    // The outcome reaches the caller through the progress callback only.
    client->file_link().SendFile(request_id, path, guard, thread_id, progress);
  });
}

// ---- control thread ----

void eClientsManager::DoConnect(std::uint64_t device_id, const std::string& host, short port, short file_port,
                                ConnectedAnswer connected) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  // A known device is never reconnected: host and ports are ignored, and only its waiting answer
  // may change.
  if (RmtClient* client = Find(device_id)) {
    // An answer already waiting keeps its place; the new one is dropped.
    if (!client->waiting_connect()) client->waiting_connect() = std::move(connected);
    if (client->data_link().IsConnected()) {
      if (const auto report = reports(); report->connected) report->connected(device_id);
      AnswerWaitingConnect(*client);
    }
    return;
  }
  // The callbacks, the owner id and the table entry are all set before ConnectTo, so the link's
  // first events have somewhere to go.
  auto client = std::make_shared<RmtClient>(*this, device_id);
  client->waiting_connect() = std::move(connected);
  InstallDataLinkCallbacks(client->data_link(), device_id);
  client->data_link().SetOwnerId(device_id);
  clients_.emplace(device_id, client);

  // Port 9000 with file port 0 opens both links on 9000; a negative file port falls back the same
  // way.
  const short file_link_port = file_port > 0 ? file_port : port;
  client->data_link().ConnectTo(host.c_str(), port);
  client->file_link().ConnectTo(host.c_str(), file_link_port);
  std::printf("connect %s, %d, %d\n", host.c_str(), port, file_link_port);
}

// Only the data link gets these callbacks. The file link reports only through the progress
// callback that SendFile passes.
void eClientsManager::InstallDataLinkCallbacks(eAVClient& link, std::uint64_t device_id) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  void* const user = DeviceUser(device_id);
  link.SetConnectCallback([this](void* value) { RemoteConnectCB(value); }, user);
  link.SetRawDataCallback(
      [this](const unsigned char* data, int count, void* value) { recvRemoteDataCB(data, count, value); }, user);
  link.SetErrorCallback([this](eAVClient::ERR_CODE code, void* value) { ClientNetworkErrorCB(code, value); },
                        user);
  // The owner id the link passes here comes from SetOwnerId, which is why this callback's user
  // value goes unread.
  link.SetWriteErrorCallback(
      [this](std::uint64_t owner, void* value, const char* request_id, int code) {
        Write_error_report(owner, value, request_id, code);
      },
      kWriteErrorUser);
}

void eClientsManager::DoSendData(std::uint64_t device_id, const std::string& request_id, const std::string& data,
                                 const RefusedAnswer& refused) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  RmtClient* client = Find(device_id);
  if (client == nullptr) return;
  // SendMsg's result only decides the refusal answer. A later write failure arrives through
  // Write_error_report instead.
  const bool sent = client->data_link().SendMsg(request_id, data.data(), static_cast<unsigned>(data.size()),
                                                GetWeakFlag(), ui::kThreadControl, nullptr, true);
  // The payload is the page's business: only its size and kind are logged.
  ORV_LOG("tcp", "will send data: id:%llu, r:%d, length:%zu, cmdType:%d", Ull(device_id), sent ? 1 : 0,
          data.size(), MessageCmdType(data));
  if (!sent && refused) refused(kSendFailedAnswer);
}

void eClientsManager::DoSendHeartbeat(std::uint64_t device_id, const std::string& request_id,
                                      const std::string& data, const RefusedAnswer& refused) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  RmtClient* client = Find(device_id);
  if (client == nullptr) return;
  const auto length = static_cast<unsigned>(data.size());
  // A file link that pushes, announces or waits with a file carries nothing else.
  if (!client->file_link().HasPendingFile()) {
    // Its result is not checked: only the data link's refusal is answered.
    client->file_link().SendMsg(request_id, data.data(), length, GetWeakFlag(), ui::kThreadControl, nullptr,
                                false);
  }
  const bool sent =
      client->data_link().SendMsg(request_id, data.data(), length, GetWeakFlag(), ui::kThreadControl, nullptr, false);
  ORV_LOG("tcp", "will send heart data: id:%llu, r:%d, length:%zu, cmdType:%d", Ull(device_id), sent ? 1 : 0,
          data.size(), MessageCmdType(data));
  if (!sent && refused) refused(kSendFailedAnswer);
}

void eClientsManager::OnDataLinkConnected(std::uint64_t device_id) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  RmtClient* client = Find(device_id);
  if (client == nullptr) return;
  // Bytes of a message cut by the lost connection are dropped.
  client->ResetFrames();
  if (const auto report = reports(); report->connected) report->connected(device_id);
  AnswerWaitingConnect(*client);
}

void eClientsManager::AnswerWaitingConnect(RmtClient& client) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  // The answer is taken out before it runs. It runs at most once, and the slot is empty again for
  // the next Connect.
  if (const ConnectedAnswer answer = std::exchange(client.waiting_connect(), nullptr)) answer();
}

void eClientsManager::OnDataLinkBytes(std::uint64_t device_id, const std::string& bytes) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  RmtClient* client = Find(device_id);
  if (client == nullptr) return;
  client->ParseFrames(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Taken in: the link may read on when it had stopped for the bytes waiting here.
  client->data_link().ReleaseReceived(bytes.size());
}

void eClientsManager::Write_error_report(std::uint64_t device_id, void* user, const char* request_id, int code) {
  // Off the control thread, the request id is copied into a string, since the link's char pointer
  // need not outlive the call. The function then runs again on the control thread.
  if (ui::ThreadManager::CurrentThreadId() != ui::kThreadControl) {
    PostToControl([this, device_id, user, request_id = std::string(request_id ? request_id : ""), code] {
      Write_error_report(device_id, user, request_id.c_str(), code);
    });
    return;
  }
  // A non-negative code is not a failure and reports nothing.
  if (code >= 0) return;
  if (const auto report = reports(); report->given_up) report->given_up(device_id, request_id ? request_id : "", code);
}

// ---- loop thread: copy and post ----

void eClientsManager::RemoteConnectCB(void* user) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  const std::uint64_t device_id = UserDevice(user);
  // Only the id crosses threads; all record work happens in OnDataLinkConnected.
  PostToControl([this, device_id] { OnDataLinkConnected(device_id); });
}

void eClientsManager::recvRemoteDataCB(const unsigned char* data, int count, void* user) {
  UI_REQUIRE_THREAD(ui::kThreadDeviceLoop);
  // A count of zero or less carries nothing to post.
  if (count <= 0) return;
  const std::uint64_t device_id = UserDevice(user);
  // The loop reuses its receive buffer: the bytes travel as a copy.
  PostToControl([this, device_id, bytes = std::string(reinterpret_cast<const char*>(data),
                                                      static_cast<std::size_t>(count))] {
    OnDataLinkBytes(device_id, bytes);
  });
}

// Installed for completeness of the link's set-up; a link never reports through it.
void eClientsManager::ClientNetworkErrorCB(eAVClient::ERR_CODE, void*) {}

// ---- one device ----

eClientsManager::RmtClient::RmtClient(eClientsManager& manager, std::uint64_t device_id)
    : manager_(manager), device_id_(device_id) {}

void eClientsManager::RmtClient::ParseFrames(const unsigned char* data, std::size_t size) {
  UI_REQUIRE_THREAD(ui::kThreadControl);
  frames_.Feed(data, size, [this](std::string_view payload) { OnFrame(payload); });
}

void eClientsManager::RmtClient::OnFrame(std::string_view payload) {
  // Copied because the message report takes a mutable string it may move from, while the view
  // belongs to the frame reader.
  std::string message(payload);
  ORV_LOG("tcp", "bridge recv data: id %llu, length:%zu, cmdType:%d", Ull(device_id_), message.size(),
          MessageCmdType(message));
  if (const auto report = manager_.reports(); report->message) report->message(device_id_, message);
}

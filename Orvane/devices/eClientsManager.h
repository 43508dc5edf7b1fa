#pragma once
// The process-wide table of remote devices behind the page's device bridge. Each
// device, named by a 64-bit id, has one record with two links: a data link that carries
// the page's messages and heartbeats and brings the device's messages back, and a file
// link that pushes files. The manager cuts the data link's bytes into whole messages
// and reports connections, messages and failures to whoever registered for them (the
// router does so at start-up). A caller that waits for a connection, or for the refusal of
// its message, hands its answer over bound to its call (the page call's job), never an id
// to answer by.
//
// Threads: every public operation may be called on any thread; it copies its arguments
// into a task for the control thread (ui::kThreadControl) and returns at once. The
// table, the records and the reassembly live on the control thread only, and every
// report is made there. Devices are never removed and never disconnected. Received
// bytes waiting for the control thread are bounded per data link (eAVClient::
// kMaxHeldBytes): beyond that the link stops reading until they have been taken in.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/serialization/singleton.hpp>

#include "services/eAVClient/eAVClient.h"
#include "services/eAVClient/framing.h"
#include "toolkit/weak_callback.h"

class eClientsManager : public boost::serialization::singleton<eClientsManager>,
                        public virtual ui::SupportWeakCallback {
 public:
  // Frames longer than this are consumed and dropped; the stream stays in step.
  static constexpr std::size_t kMaxFrameSize = 64u << 20;
  // The answer to a page request whose data or heartbeat the link refused.
  static constexpr const char* kSendFailedAnswer = R"({"code":-1})";

  // Where the manager reports; every call is made on the control thread.
  struct Reports {
    // The device's data link has connected (every time), or Connect was asked for a
    // device whose data link is connected.
    std::function<void(std::uint64_t device_id)> connected;
    // One whole message from the device; the text may be moved from.
    std::function<void(std::uint64_t device_id, std::string& message)> message;
    // A message to the device was given up after repeated write failures.
    std::function<void(std::uint64_t device_id, const std::string& request_id, int code)> given_up;
  };

  // Progress of a file push: (file id, path, offset, size, code), as eAVClient reports it.
  using FileProgressCallback = eAVClient::FileProgressCallback;
  // The answer of a caller waiting for a device's connection; run on the control thread.
  using ConnectedAnswer = std::function<void()>;
  // The answer of a sender whose message the link refused, given kSendFailedAnswer; run
  // on the control thread.
  using RefusedAnswer = std::function<void(std::string answer)>;

  eClientsManager() = default;

  // Replaces the receiver of the reports (any thread).
  void SetReports(Reports reports);

  // Opens the device's data link to host:port and its file link to host:file_port (the
  // data port when file_port is not above 0 as a signed 16-bit number). For a known
  // device only a connected data link is reported again; host and ports are ignored.
  // `connected` (may be empty) is answered once the data link is connected: at once when
  // it is, else at its next connection. A device keeps one waiting answer: one given while
  // another waits is dropped, never answered.
  void Connect(std::uint64_t device_id, const char* host, short port, short file_port,
               ConnectedAnswer connected = {});

  // Sends the text on the device's data link; request_id labels the message (the
  // given-up report names it). Refused while the link is down: `refused` is answered
  // kSendFailedAnswer, and the message still leaves once the link connects.
  void SendData(std::uint64_t device_id, const std::string& request_id, const std::string& data,
                RefusedAnswer refused);

  // Sends the text on the file link when no file waits there (its result is not used),
  // then on the data link; never kept while a link is down. A refusal of the data link
  // is answered to `refused` with kSendFailedAnswer.
  void SendHeartbeat(std::uint64_t device_id, const std::string& request_id, const std::string& data,
                     RefusedAnswer refused);

  // Pushes the file on the device's file link with the request id as file id; the
  // outcome reaches only `progress`, on thread `thread_id`, while the guard lives.
  void SendFile(std::uint64_t device_id, const std::string& request_id, const std::string& path,
                std::weak_ptr<ui::WeakFlag> guard, int thread_id, FileProgressCallback progress);

 protected:
  // One device: its two links and the reassembly of its data link's bytes. Reached only
  // through the manager's control-thread functions (Find), which check the thread.
  class RmtClient {
   public:
    RmtClient(eClientsManager& manager, std::uint64_t device_id);

    // Cuts one run of received bytes into messages; a message may span any number of runs.
    void ParseFrames(const unsigned char* data, std::size_t size);
    // Forgets a partly received message: a new connection starts afresh.
    void ResetFrames() { frames_.Reset(); }

    eAVClient& data_link() { return *data_link_; }
    eAVClient& file_link() { return *file_link_; }
    std::uint64_t device_id() const { return device_id_; }
    // The answer waiting for the data link's next connection; empty when none waits.
    ConnectedAnswer& waiting_connect() { return waiting_connect_; }

   private:
    void OnFrame(std::string_view payload);

    eClientsManager& manager_;
    // Links live as long as the record; the record lives as long as the manager.
    std::unique_ptr<eAVClient> data_link_ = std::make_unique<eAVClient>();
    std::unique_ptr<eAVClient> file_link_ = std::make_unique<eAVClient>();
    devlink::FrameReader frames_{kMaxFrameSize};
    const std::uint64_t device_id_;
    ConnectedAnswer waiting_connect_;
  };

  // Callbacks of a data link; the user value is the device id.
  // Loop thread (ui::kThreadDeviceLoop): only copy and post to the control thread.
  void RemoteConnectCB(void* user);
  void recvRemoteDataCB(const unsigned char* data, int count, void* user);
  // Kept for the link's error callback, which no path of the link invokes.
  void ClientNetworkErrorCB(eAVClient::ERR_CODE code, void* user);
  // Result of a message (any thread; its rule runs on the control thread, where the link
  // calls it): a negative code gives the message up.
  void Write_error_report(std::uint64_t device_id, void* user, const char* request_id, int code);

 private:
  // Control thread.
  void DoConnect(std::uint64_t device_id, const std::string& host, short port, short file_port,
                 ConnectedAnswer connected);
  void DoSendData(std::uint64_t device_id, const std::string& request_id, const std::string& data,
                  const RefusedAnswer& refused);
  void DoSendHeartbeat(std::uint64_t device_id, const std::string& request_id, const std::string& data,
                       const RefusedAnswer& refused);
  void OnDataLinkConnected(std::uint64_t device_id);
  // Answers and forgets the device's waiting connect answer, if any.
  void AnswerWaitingConnect(RmtClient& client);
  void OnDataLinkBytes(std::uint64_t device_id, const std::string& bytes);
  RmtClient* Find(std::uint64_t device_id);
  void InstallDataLinkCallbacks(eAVClient& link, std::uint64_t device_id);
  void PostToControl(std::function<void()> task) const;
  std::shared_ptr<const Reports> reports() const;

  // Control thread only.
  std::map<std::uint64_t, std::shared_ptr<RmtClient>> clients_;

  mutable std::mutex reports_mutex_;
  std::shared_ptr<const Reports> reports_ = std::make_shared<Reports>();
};

// The page's device bridge end to end: page calls into the router, the device clients
// manager's links to loopback device peers, and what the page receives back.

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/devices/eClientsManager.h"
#include "Orvane/router/commands/device_bridge.h"
#include "Orvane/router/eJSRouteCmd.h"
#include "services/eAVClient/device_event_loop.h"
#include "common/text/hash_text.h"
#include "tests/Orvane/devices/peer_ports.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/peer/device_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "toolkit/thread.h"

namespace {

using namespace std::chrono_literals;
using testpeer::DevicePeer;

// The text as a JSON string (quotes and escapes by the JSON library).
std::string JsonString(const std::string& text) { return nlohmann::json(text).dump(); }

class DeviceBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
    ASSERT_TRUE(devlink::StartDeviceEventLoop());
    ASSERT_TRUE(control_.Start());
    CommandServices services = ProcessCommandServices();
    services.devices = &devices_;  // a manager of the test's own
    router_.context().SetServices(std::move(services));
    AttachDeviceBridge(router_);
    std::filesystem::create_directories(data_folder_);
    router_.context().SetDataFolders(data_folder_, testsupport::TestDir() + "models",
                                     testsupport::TestDir() + "assets");
    ASSERT_TRUE(data_.Listen());
    ASSERT_TRUE(devices_test::ListenOnFilePort(file_));
  }
  void TearDown() override { control_.Stop(); }

  // A page call as the page bridge makes it.
  void Call(const std::string& name, const std::string& param, const std::string& asyncID) {
    const CommandHandler* handler = router_.FindHandler(name);
    ASSERT_NE(handler, nullptr);
    (*handler)(PageCall(router_, &page_, asyncID, ""), param);
    router_.SetControl(&page_);
  }
  void Connect(const std::string& asyncID) {
    Call("connect_device_socket",
         nlohmann::json{{"ip", "127.0.0.1"}, {"port", data_.port()}, {"filePort", file_.port()}}.dump(), asyncID);
  }
  void Send(const std::string& command, const std::string& device_id, const std::string& data,
            const std::string& asyncID) {
    Call(command, nlohmann::json{{"id", device_id}, {"data", data}}.dump(), asyncID);
  }
  // Connects and waits for the answer, and for the device to have taken the connection
  // (the link is connected once the kernel is; a frame the device sends before it has
  // accepted would be lost).
  void ConnectAndWait() {
    Connect("c0");
    ASSERT_TRUE(ui_.PumpUntil([&] { return Answers().size() == 1; }));
    ASSERT_TRUE(data_.WaitUntil([&] { return data_.connected(); }));
  }

  // Runs what is under way: the links' events, then the control thread's tasks, then the
  // UI tasks they posted.
  void Drain() {
    devlink::RunOnDeviceLoopAndWait([] {});
    ASSERT_TRUE(testsupport::RunPostedTasks(ui::kThreadControl));
    ASSERT_TRUE(ui_.RunUntilIdle());
  }

  std::string DeviceId() const { return std::to_string(HashText("127.0.0.1:" + std::to_string(data_.port()))); }
  std::string ConnectAnswer(const std::string& asyncID) const {
    return R"({"asyncID":")" + asyncID + R"(","data":"{\"id\":\")" + DeviceId() + R"(\"}"})";
  }
  // A kind-150001 screenshot of application a1 as a device sends it.
  static std::string ShotFrame(const std::string& version, const std::string& path, const std::string& img) {
    const nlohmann::json shot = {{"localPath", path}, {"img", img}};
    const nlohmann::json body = {{"type", "get_screenshot"}, {"appID", "a1"}, {"version", version}, {"data", shot.dump()}};
    return nlohmann::json{{"cmdType", 150001}, {"data", body.dump()}}.dump();
  }

  // The message the page gets for ShotFrame's frame, with img as its image.
  static std::string ShotMessage(const std::string& version, const std::string& path, const std::string& img) {
    const std::string shot = nlohmann::json{{"img", img}, {"localPath", path}, {"ori", 0}}.dump();
    const std::string body = R"({"appID":"a1","asyncID":"","data":)" + JsonString(shot) +
                             R"(,"type":"get_screenshot","version":)" + JsonString(version) + "}";
    return R"({"cmdType":150001,"data":)" + JsonString(body) +
           R"(,"isSuccess":false,"reqid":0,"stt":"","uid":0,"version":0})";
  }

  std::string MessageEvent(const std::string& message) const {
    return R"({"data":)" + JsonString(message) + R"(,"id":")" + DeviceId() + R"("})";
  }

  // Arguments of "callAsyncJavascript" calls, in order.
  std::vector<std::string> Answers() const { return PageCalls("callAsyncJavascript"); }
  // Texts of "device_socket_message" events, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const std::string& call : PageCalls("callJavascript")) {
      const nlohmann::json event = nlohmann::json::parse(call);
      EXPECT_EQ(event["name"], "device_socket_message");
      events.push_back(event["data"].get<std::string>());
    }
    return events;
  }
  std::vector<std::string> PageCalls(const std::string& function) const {
    std::vector<std::string> calls;
    for (const auto& call : page_.page_calls()) {
      if (call.function == function) calls.push_back(call.json_params);
    }
    return calls;
  }

  testsupport::UiThread ui_;
  ui::FrameworkThread control_{"kThreadControl", ui::kThreadControl};
  eClientsManager devices_;
  testsupport::FakeCefControl page_;
  eJSRouteCmd router_{testsupport::TestDir()};
  const std::string data_folder_ = testsupport::TestDir() + "Documents/orvane";
  DevicePeer data_;
  DevicePeer file_;
};

TEST_F(DeviceBridge, AConnectIsAnsweredOnceWithTheDeviceIdAndAtOnceWhenConnected) {
  Connect("c1");
  Connect("c2");  // the device has not connected yet: this call is never answered
  ASSERT_TRUE(ui_.PumpUntil([&] { return Answers().size() == 1; }));
  Drain();
  EXPECT_EQ(Answers(), std::vector<std::string>{ConnectAnswer("c1")});

  Connect("c3");
  ASSERT_TRUE(ui_.PumpUntil([&] { return Answers().size() == 2; }));
  EXPECT_EQ(Answers()[1], ConnectAnswer("c3"));

  // Parameters that are not JSON address no device: nothing is answered.
  Call("connect_device_socket", "not json", "c4");
  Drain();
  EXPECT_EQ(Answers().size(), 2u);
}

TEST_F(DeviceBridge, SentTextsGoOutFramedAndAreNotAnswered) {
  ConnectAndWait();
  Send("device_socket_send", DeviceId(), "hello \u00e9", "s1");
  Send("device_socket_send", DeviceId(), "same request again", "s1");  // asyncID still pending: ignored
  Send("device_socket_send", "abc", "letters read as device 0", "s2");
  Send("device_socket_heartbeat", DeviceId(), "ping", "h1");
  ASSERT_TRUE(data_.WaitUntil([&] { return data_.frame_count() == 2; }));
  Drain();
  EXPECT_EQ(data_.frame_texts(), (std::vector<std::string>{"hello \u00e9", "ping"}));
  EXPECT_EQ(data_.bytes_received(), 4 + std::string("hello \u00e9").size() + 4 + 4);
  EXPECT_EQ(Answers().size(), 1u);  // the connect answer only
}

TEST_F(DeviceBridge, ASendWhileOfflineIsAnsweredWithTheFailureAndDeliveredAfterTheConnect) {
  const std::uint16_t port = data_.port();
  data_.StopListening();
  Connect("c1");
  Drain();
  Send("device_socket_send", DeviceId(), "kept", "s1");
  ASSERT_TRUE(ui_.PumpUntil([&] { return Answers().size() == 1; }));
  EXPECT_EQ(Answers()[0], R"({"asyncID":"s1","data":"{\"code\":-1}"})");

  ASSERT_TRUE(data_.Listen(port));
  ASSERT_TRUE(ui_.PumpUntil([&] { return Answers().size() == 2; }, 15s));
  EXPECT_EQ(Answers()[1], ConnectAnswer("c1"));
  ASSERT_TRUE(data_.WaitUntil([&] { return data_.frame_count() == 1; }));
  EXPECT_EQ(data_.frame_texts(), std::vector<std::string>{"kept"});
}

TEST_F(DeviceBridge, TenRefusedSendsRaiseTheWriteErrorEvent) {
  data_.StopListening();
  Connect("c1");
  Drain();
  for (int i = 1; i <= 10; ++i) Send("device_socket_send", DeviceId(), "m" + std::to_string(i), "s" + std::to_string(i));
  ASSERT_TRUE(ui_.PumpUntil([&] { return Answers().size() == 10 && Events().size() == 1; }));
  Drain();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(Answers()[i - 1], R"({"asyncID":"s)" + std::to_string(i) + R"(","data":"{\"code\":-1}"})");
  }
  EXPECT_EQ(Events(), std::vector<std::string>{R"({"asyncID":"s10","err":404,"id":")" + DeviceId() + R"("})"});
}

TEST_F(DeviceBridge, DeviceFramesReachThePageAsEvents) {
  ConnectAndWait();
  std::filesystem::create_directories(data_folder_ + "/a1/3/shots");
  std::filesystem::create_directories(data_folder_ + "/a1/7");

  // A kind-150001 answer carrying a screenshot; keys in the device's own order, one unknown.
  const std::string answer_frame =
      nlohmann::json{{"version", 2},
                     {"uid", 9},
                     {"stt", "ok"},
                     {"reqid", 5},
                     {"isSuccess", true},
                     {"extra", 1},
                     {"cmdType", 150001},
                     {"data", nlohmann::json{{"version", "3"},
                                             {"type", "get_screenshot"},
                                             {"asyncID", "q1"},
                                             {"appID", "a1"},
                                             {"data", nlohmann::json{{"ori", 1},
                                                                     {"localPath", "shots\\1.png"},
                                                                     {"img", "YWJj\nZGVm"}}
                                                          .dump()}}
                                  .dump()}}
          .dump();
  const std::string answer_shot = R"({"img":"","localPath":"shots\\1.png","ori":1})";
  const std::string answer_body =
      R"({"appID":"a1","asyncID":"q1","data":)" + JsonString(answer_shot) + R"(,"type":"get_screenshot","version":"3"})";
  const std::string answer_message = R"({"cmdType":150001,"data":)" + JsonString(answer_body) +
                                     R"(,"isSuccess":true,"reqid":5,"stt":"ok","uid":9,"version":2})";

  // A kind-10000 command with its screenshot nested as objects.
  const std::string command_frame =
      R"({"cmdType":10000,"type":3,"asyncID":"q2","deviceToken":"tok","extra":"x","data":{"cmdType":4,"appID":"a1",)"
      R"("version":7,"asyncID":"q2","type":"get_screenshot","extra":1,"data":{"ori":2,"img":"eHl6","localPath":"s.png"}}})";
  const std::string command_shot = R"({"img":"","localPath":"s.png","ori":2})";
  const std::string command_body = R"({"appID":"a1","asyncID":"q2","cmdType":4,"data":)" + JsonString(command_shot) +
                                   R"(,"type":"get_screenshot","version":7})";
  const std::string command_message = R"({"asyncID":"q2","cmdType":10000,"data":)" + JsonString(command_body) +
                                      R"(,"deviceToken":"tok","type":3})";

  // A screenshot that is not stored (its name would leave its folder, its folder is
  // missing, its image does not decode) leaves no file and goes on without its image.
  const std::string refused_frame = ShotFrame("3", "../x.png", "YWJj");
  const std::string no_folder_frame = ShotFrame("9", "shots/1.png", "YWJj");
  const std::string no_image_frame = ShotFrame("3", "shots/bad.png", "YW Jj");

  const std::string other_answer = R"({"cmdType":150001, "data":"{\"type\":\"ping\",\"appID\":\"a1\"}","x":1})";
  const std::string other_kind = R"({"cmdType": 7, "zz":1,"a":[1]})";
  const std::string id = DeviceId();
  const struct {
    const char* name;
    std::string frame;
    std::string event;
  } cases[] = {
      {"plain word", "hello", R"({"data":"hello","id":")" + id + R"("})"},
      {"not JSON", R"({"cmdType":150001,)", R"({"data":"{\"cmdType\":150001,","id":")" + id + R"("})"},
      {"other kind", other_kind, R"({"data":"{\"cmdType\": 7, \"zz\":1,\"a\":[1]}","id":")" + id + R"("})"},
      {"answer of another type", other_answer, MessageEvent(other_answer)},
      {"answer screenshot", answer_frame, MessageEvent(answer_message)},
      {"command screenshot", command_frame, MessageEvent(command_message)},
      {"refused screenshot", refused_frame, MessageEvent(ShotMessage("3", "../x.png", ""))},
      {"screenshot without its folder", no_folder_frame, MessageEvent(ShotMessage("9", "shots/1.png", ""))},
      {"screenshot that does not decode", no_image_frame, MessageEvent(ShotMessage("3", "shots/bad.png", ""))},
      {"invalid UTF-8", "ab\xff", R"({"data":"ab)" "\xEF\xBF\xBD" R"(","id":")" + id + R"("})"},
  };
  std::size_t seen = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    data_.SendFrame(test.frame);
    ASSERT_TRUE(ui_.PumpUntil([&] { return Events().size() == seen + 1; }));
    EXPECT_EQ(Events()[seen++], test.event);
  }
  EXPECT_EQ(testsupport::ReadFile(data_folder_ + "/a1/3/shots/1.png"), "abcdef");
  EXPECT_EQ(testsupport::ReadFile(data_folder_ + "/a1/7/s.png"), "xyz");
  EXPECT_FALSE(std::filesystem::exists(data_folder_ + "/a1/x.png"));
  EXPECT_FALSE(std::filesystem::exists(data_folder_ + "/a1/9"));
  EXPECT_FALSE(std::filesystem::exists(data_folder_ + "/a1/3/shots/bad.png"));
}

// An image whose file could not be written in its folder (here the file size limit, as a
// full disk would) stays in the message, so that the page still has it.
TEST_F(DeviceBridge, AScreenshotThatCouldNotBeWrittenKeepsItsImage) {
  ConnectAndWait();
  std::filesystem::create_directories(data_folder_ + "/a1/3/shots");
  const std::string img(64 * 1024, 'A');
  rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const rlimit small{4096, before.rlim_max};
  signal(SIGXFSZ, SIG_IGN);  // the write reports EFBIG instead of ending the process
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  data_.SendFrame(ShotFrame("3", "shots/big.png", img));
  const bool forwarded = ui_.PumpUntil([&] { return Events().size() == 1; });
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(Events()[0], MessageEvent(ShotMessage("3", "shots/big.png", img)));
  EXPECT_FALSE(std::filesystem::exists(data_folder_ + "/a1/3/shots/big.png"));
}

}  // namespace

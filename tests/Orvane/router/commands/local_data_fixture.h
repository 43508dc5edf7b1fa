#pragma once
// A router with a data folder, the test's own thread as the UI thread and a real
// "kThreadMisc", driven through the command table as the page drives it.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"
#include "toolkit/thread.h"

namespace localdata {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TestDir;
using testsupport::WriteFile;

// Every regular file below a folder with its content: what the sentinel checks compare.
inline std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path().string());
  }
  return files;
}

inline bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The hex form of a task-file key as openssl takes it: the key text's first 16 bytes,
// zero-padded.
inline std::string KeyHex(const std::string& key_text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    const auto byte = static_cast<unsigned char>(i < key_text.size() ? key_text[i] : '\0');
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Decrypts a stored task file with the openssl program; nothing when it refuses.
inline std::optional<std::string> OpensslDecrypt(const std::string& path, const std::string& key_text) {
  std::string output;
  const int status = RunProcessHidden(
      {"/usr/bin/openssl", "enc", "-d", "-aes-128-ecb", "-K", KeyHex(key_text), "-a", "-A", "-in", path}, "",
      output);
  if (status != 0) return std::nullopt;
  return output;
}

// While it lives, no file of the process may grow past `bytes`: a write beyond fails as
// it would on a full disk (SIGXFSZ is ignored, so the write reports EFBIG instead).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

class LocalDataTest : public ::testing::Test {
 protected:
  // The suffix every test's init.ini gives the task-file key.
  static constexpr char kSuffix[] = "k3Y!";

  void SetUp() override {
    WriteFile(TestDir() + "init.ini", std::string("[misc]\ntask_key_suffix=") + kSuffix + "\n");
    root_ = TestDir() + "root/";
    data_ = root_ + "orvane";
    sentinel_ = root_ + "sentinel";
    std::filesystem::create_directories(data_);
    WriteFile(sentinel_ + "/keep.txt", "keep");
    WriteFile(sentinel_ + "/task.json", "{\"keep\":1}");
    WriteFile(sentinel_ + "/deeper/x.json", "x");
    router_ = std::make_unique<eJSRouteCmd>(TestDir());
    router_->context().SetServices(ProcessCommandServices());
    router_->context().SetDataFolders(data_, root_ + "models", root_ + "assets");
    ASSERT_TRUE(misc_.Start());
  }

  void TearDown() override { misc_.Stop(); }

  // Runs a command as the page does with a fresh request id; the id.
  std::string Send(const char* command, const nlohmann::json& param) { return SendAs(NextId(), command, param.dump()); }
  std::string SendAs(const std::string& id, const char* command, const std::string& param_text) {
    const CommandHandler* handler = router_->FindHandler(command);
    EXPECT_NE(handler, nullptr) << command;
    if (handler) (*handler)(PageCall(*router_, &page_, id, ""), param_text);
    return id;
  }
  std::string NextId() { return "req-" + std::to_string(++next_id_); }

  // Waits until every task posted to "kThreadMisc" so far has run.
  bool FlushMisc() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (!ui::ThreadManager::PostTask(ui::kThreadMisc, [done] { *done = true; })) return false;
    return testsupport::WaitFor([&] { return done->load(); });
  }

  // The "data" of every answer the page got for the id, so far.
  std::vector<std::string> AnswersTo(const std::string& id) const {
    std::vector<std::string> answers;
    for (const auto& call : page_.page_calls()) {
      const auto wire = nlohmann::json::parse(call.json_params);
      if (call.function == "callAsyncJavascript" && wire["asyncID"] == id) answers.push_back(wire["data"]);
    }
    return answers;
  }

  // Waits for the id's answer; nothing when none came.
  std::optional<std::string> AnswerTo(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    if (!ui_.PumpUntil([&] { return !AnswersTo(id).empty(); }, timeout)) return std::nullopt;
    return AnswersTo(id).front();
  }

  // Sends and waits for the answer; "<no answer>" when none came.
  std::string Call(const char* command, const nlohmann::json& param) {
    return AnswerTo(Send(command, param)).value_or("<no answer>");
  }

  // A request to the store; "to" is added when to_appID is given.
  static nlohmann::json Request(const std::string& type, const std::string& appID, int version,
                              const std::string& fileName, const std::string& fileRow = "") {
    return {{"type", type}, {"appID", appID}, {"version", version}, {"fileName", fileName}, {"fileRow", fileRow}};
  }
  static nlohmann::json WithTarget(nlohmann::json request, const std::string& appID, int version) {
    request["to"] = {{"appID", appID}, {"version", version}};
    return request;
  }

  std::string StorePath(const std::string& relative) const { return data_ + "/" + relative; }

  testsupport::UiThread ui_;
  testsupport::FakeCefControl page_;
  std::string root_;
  std::string data_;
  std::string sentinel_;
  std::unique_ptr<eJSRouteCmd> router_;
  // Stopped before the router goes.
  ui::FrameworkThread misc_{"kThreadMisc", ui::kThreadMisc};
  int next_id_ = 0;
};

}  // namespace localdata

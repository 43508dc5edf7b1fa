// "setLocalData" through the command table: the store's layout, text and
// binary files, encrypted task files checked with openssl, the answers, and names that try
// to leave the data folder.

#include <sys/stat.h>

#include <cstdint>
#include <functional>

#include "Orvane/router/commands/file_edit.h"
#include "Orvane/store/task_file_key.h"
#include "common/logging/logging.h"
#include "common/text/textcodec.h"
#include "tests/Orvane/router/commands/local_data_fixture.h"

namespace localdata {
namespace {

constexpr char kApp[] = "com.demo.app";  // 12 bytes: with the suffix a whole 16-byte key
constexpr char kTask[] = "{\"name\":\"巡检任务\",\"steps\":[1,2]}";
// A 1x1 PNG's first bytes and their Base64.
const std::string kPngBytes("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);
constexpr char kPngBase64[] = "iVBORw0KGgoAAAANSUhEUg==";

using SetLocalData = LocalDataTest;

TEST_F(SetLocalData, TaskFileIsEncryptedOnDiskAndReadBackPlain) {
  EXPECT_EQ(Call("setLocalData", Request("set", kApp, 3, "task.json", kTask)),
            R"({"fileName":"task.json","localPath":"com.demo.app/3/task.json"})");
  const std::string stored = ReadFile(StorePath("com.demo.app/3/task.json"));
  EXPECT_EQ(stored.find("巡检"), std::string::npos);
  EXPECT_EQ(OpensslDecrypt(StorePath("com.demo.app/3/task.json"), std::string(kApp) + kSuffix), kTask);

  EXPECT_EQ(Call("setLocalData", Request("get", kApp, 3, "task.json")),
            nlohmann::json({{"fileRow", kTask}}).dump());
}

TEST_F(SetLocalData, ShortApplicationIdIsPaddedWithZeroBytes) {
  Call("setLocalData", Request("set", "ab", 1, "task.json", "{\"a\":1}"));
  EXPECT_EQ(OpensslDecrypt(StorePath("ab/1/task.json"), std::string("ab") + kSuffix), "{\"a\":1}");
}

TEST_F(SetLocalData, TaskFileThatDoesNotDecryptReadsEmpty) {
  WriteFile(StorePath("com.demo.app/3/task.json"), AesEcbEncryptToBase64(kTask, "other.app" + std::string(kSuffix)));
  EXPECT_EQ(Call("setLocalData", Request("get", kApp, 3, "task.json")), R"({"fileRow":""})");
}

TEST_F(SetLocalData, PlainTaskFileAndOtherNamesStayPlain) {
  WriteFile(StorePath("com.demo.app/3/task.json"), "{\"plain\":true}");
  EXPECT_EQ(Call("setLocalData", Request("get", kApp, 3, "task.json")), R"({"fileRow":"{\"plain\":true}"})");

  for (const char* name : {"Task.json", "task.JSON", "sub/notes.txt"}) {
    Call("setLocalData", Request("set", kApp, 3, name, "{\"x\":1}"));
    EXPECT_EQ(ReadFile(StorePath(std::string("com.demo.app/3/") + name)), "{\"x\":1}") << name;
  }
}

TEST_F(SetLocalData, BinaryFilesTravelAsBase64) {
  const std::string uri = std::string("data:image/png;base64,") + kPngBase64;
  EXPECT_EQ(Call("setLocalData", Request("set", kApp, 3, "img/logo.png", uri)),
            R"({"fileName":"img/logo.png","localPath":"com.demo.app/3/img/logo.png"})");
  EXPECT_EQ(ReadFile(StorePath("com.demo.app/3/img/logo.png")), kPngBytes);
  EXPECT_EQ(Call("setLocalData", Request("get", kApp, 3, "img/logo.png")),
            std::string(R"({"fileRow":")") + kPngBase64 + "\"}");

  // Without the marker nothing is written, and the answer still names the path.
  EXPECT_EQ(Call("setLocalData", Request("set", kApp, 3, "raw.png", kPngBase64)),
            R"({"fileName":"raw.png","localPath":"com.demo.app/3/raw.png"})");
  EXPECT_FALSE(Exists(StorePath("com.demo.app/3/raw.png")));
}

TEST_F(SetLocalData, ExtensionIsTakenFromTheWholePath) {
  // "com.x/1/README" has no dot in its name: the store sees ".x/1/readme", a binary file.
  Call("setLocalData", Request("set", "com.x", 1, "README", "plain words"));
  EXPECT_FALSE(Exists(StorePath("com.x/1/README")));
  Call("setLocalData", Request("set", "com.x", 1, "README", "data:;base64,YWJj"));
  EXPECT_EQ(ReadFile(StorePath("com.x/1/README")), "abc");
  EXPECT_EQ(Call("setLocalData", Request("get", "com.x", 1, "README")), R"({"fileRow":"YWJj"})");
}

TEST_F(SetLocalData, GetAnswers) {
  WriteFile(StorePath("a/1/empty.png"), "");
  WriteFile(StorePath("a/1/notes.txt"), "");
  WriteFile(StorePath("a/1/config.yaml"), "a: 1\nb: [x]\n");
  WriteFile(StorePath("a/1/main.js"), "let a = \"q\";\n");
  struct Case {
    const char* file;
    const char* answer;
  };
  const Case cases[] = {
      {"empty.png", R"({"error":"bad"})"},
      {"missing.png", R"({"error":"bad"})"},
      {"missing.json", R"({"error":"bad"})"},
      {"notes.txt", R"({"fileRow":""})"},
      {"config.yaml", R"({"fileRow":"a: 1\nb: [x]\n"})"},
      {"main.js", R"({"fileRow":"let a = \"q\";\n"})"},
      {"", R"({"error":"bad"})"},  // the version folder itself
  };
  for (const Case& c : cases) EXPECT_EQ(Call("setLocalData", Request("get", "a", 1, c.file)), c.answer) << c.file;
}

TEST_F(SetLocalData, ImmediateAnswers) {
  struct Case {
    std::string param;
    const char* answer;
  };
  const Case cases[] = {
      {Request("delete", "a", 1, "x.txt").dump(), "null"},
      {WithTarget(Request("copy", "a", 1, "x.txt"), "b", 1).dump(), "null"},
      {WithTarget(Request("external_copy", "a", 1, "x.txt", "/nonexistent/x.txt"), "b", 1).dump(), "null"},
      {Request("SET", "a", 1, "x.txt", "t").dump(), "{}"},
      {Request("", "a", 1, "x.txt").dump(), "{}"},
      {"not json", "{}"},
      {nlohmann::json(Request("delete", "a", 1, "x.txt").dump()).dump(), "null"},  // a JSON string holding the request
  };
  // These run on the UI thread alone: no worker is needed for their answers.
  misc_.Stop();
  for (const Case& c : cases) {
    const std::string id = SendAs(NextId(), "setLocalData", c.param);
    EXPECT_EQ(AnswerTo(id), c.answer) << c.param;
  }
  EXPECT_FALSE(Exists(StorePath("a/1/x.txt")));
}

TEST_F(SetLocalData, WorkThatFailsIsLoggedOnceAndAnsweredAsBefore) {
  ASSERT_FALSE(InitFileLogger(TestDir(), "store.txt").empty());
  WriteFile(StorePath("app/1/blocked"), "a file where a folder should be");
  EXPECT_EQ(Call("setLocalData", Request("set", "app", 1, "blocked/a.json", "{}")),
            R"({"fileName":"blocked/a.json","localPath":"app/1/blocked/a.json"})");
  EXPECT_EQ(Call("setLocalData", Request("delete", "app", 1, "blocked/b.json")), "null");
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "app", 1, "missing.json"), "other", 1)), "null");
  EXPECT_EQ(Call("setLocalData", Request("delete", "app", 1, "never-there.json")), "null");  // nothing to do
  // As the page sends them: an external copy names no application and version of its own.
  // A source that is not an absolute path is refused.
  for (const char* name : {"p.txt", ""}) {
    const nlohmann::json copy = {{"type", "external_copy"}, {"fileName", name}, {"fileRow", "relative/p.txt"}};
    EXPECT_EQ(Call("setLocalData", WithTarget(copy, "target", 2)), "null") << name;
  }

  const std::string log = ReadFile(TestDir() + "logs/main/store.txt");
  for (const char* line : {"store write failed: app/1/blocked/a.json", "store delete failed: app/1/blocked/b.json",
                           "store copy failed: app/1/missing.json", "store external copy failed: target/2/p.txt",
                           "store external copy failed: target/2/\""}) {
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("never-there"), std::string::npos);
  EXPECT_EQ(log.find("/0/"), std::string::npos);
}

TEST_F(SetLocalData, MixedSeparatorsReachTheSameFile) {
  EXPECT_EQ(Call("setLocalData", Request("set", "a", 2, "sub/dir\\a.json", "[1]")),
            R"({"fileName":"sub/dir\\a.json","localPath":"a/2/sub/dir\\a.json"})");
  EXPECT_EQ(ReadFile(StorePath("a/2/sub/dir/a.json")), "[1]");
  EXPECT_EQ(Call("setLocalData", Request("get", "a", 2, "sub\\dir\\a.json")), R"({"fileRow":"[1]"})");
  EXPECT_EQ(Call("setLocalData", Request("delete", "a", 2, "sub\\dir/a.json")), "null");
  EXPECT_FALSE(Exists(StorePath("a/2/sub/dir/a.json")));
  EXPECT_TRUE(Exists(StorePath("a/2/sub/dir")));
}

TEST_F(SetLocalData, DuplicatePendingIdGetsOneAnswer) {
  SendAs("dup", "setLocalData", Request("set", "a", 1, "d.txt", "first").dump());
  SendAs("dup", "setLocalData", Request("set", "a", 1, "d.txt", "second").dump());
  ASSERT_TRUE(AnswerTo("dup"));
  ASSERT_TRUE(FlushMisc());
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_EQ(AnswersTo("dup").size(), 1u);
  EXPECT_EQ(ReadFile(StorePath("a/1/d.txt")), "first");
}

TEST_F(SetLocalData, SetAndGetRunInPostingOrder) {
  const std::string set_id = Send("setLocalData", Request("set", "a", 1, "o.txt", "one"));
  const std::string get_id = Send("setLocalData", Request("get", "a", 1, "o.txt"));
  const std::string set2_id = Send("setLocalData", Request("set", "a", 1, "o.txt", "two"));
  EXPECT_EQ(AnswerTo(get_id), R"({"fileRow":"one"})");
  EXPECT_TRUE(AnswerTo(set_id));
  EXPECT_TRUE(AnswerTo(set2_id));
  EXPECT_EQ(ReadFile(StorePath("a/1/o.txt")), "two");
}

TEST_F(SetLocalData, TextThatIsNotUtf8DoesNotStopTheWorker) {
  WriteFile(StorePath("a/1/bad.txt"), "ok \xff\xfe end");
  EXPECT_EQ(nlohmann::json::parse(Call("setLocalData", Request("get", "a", 1, "bad.txt")))["fileRow"],
            "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  WriteFile(StorePath("a/1/good.txt"), "fine");
  EXPECT_EQ(Call("setLocalData", Request("get", "a", 1, "good.txt")), R"({"fileRow":"fine"})");
}

TEST_F(SetLocalData, EmptyFileNameNamesTheVersionFolder) {
  WriteFile(StorePath("a/1/x.txt"), "x");
  WriteFile(StorePath("a/1/sub/y.txt"), "y");
  EXPECT_EQ(Call("setLocalData", Request("set", "a", 1, "", "data:;base64,YWJj")),
            R"({"fileName":"","localPath":"a/1/"})");
  EXPECT_EQ(ReadFile(StorePath("a/1/x.txt")), "x");
  EXPECT_EQ(Call("setLocalData", Request("delete", "a", 1, "")), "null");
  EXPECT_FALSE(Exists(StorePath("a/1")));
  EXPECT_TRUE(Exists(StorePath("a")));
}

TEST_F(SetLocalData, CopyKeepsBytesAndOverwritesTheTarget) {
  Call("setLocalData", Request("set", "a", 1, "task.json", kTask));
  WriteFile(StorePath("a/1/sub/deep/n.txt"), "new");
  WriteFile(StorePath("b/7/sub/deep/n.txt"), "old");
  WriteFile(StorePath("b/7/only-in-target.txt"), "stays");

  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "a", 1, "task.json"), "b", 2)), "null");
  // Byte for byte: the copy keeps the source application's encryption.
  EXPECT_EQ(ReadFile(StorePath("b/2/task.json")), ReadFile(StorePath("a/1/task.json")));

  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "a", 1, ""), "b", 7)), "null");
  EXPECT_EQ(ReadFile(StorePath("b/7/sub/deep/n.txt")), "new");
  EXPECT_EQ(ReadFile(StorePath("b/7/task.json")), ReadFile(StorePath("a/1/task.json")));
  EXPECT_EQ(ReadFile(StorePath("b/7/only-in-target.txt")), "stays");
}

// A "set" that fails part-way (a file-size limit stands in for a full disk) answers as
// always and leaves the old file whole: the next "get" still reads it.
TEST_F(SetLocalData, ASetThatFailsPartWayKeepsTheOldFile) {
  const std::string long_text(20000, 'x');
  std::string long_base64(Base64Encode(reinterpret_cast<const unsigned char*>(long_text.data()), 20000, nullptr, 0),
                          '\0');
  Base64Encode(reinterpret_cast<const unsigned char*>(long_text.data()), 20000,
               reinterpret_cast<unsigned char*>(long_base64.data()), static_cast<int>(long_base64.size()));
  struct Case {
    const char* name;
    std::string old_row;
    std::string new_row;
    std::string old_answer;
  };
  const Case cases[] = {
      {"task.json", kTask, "{\"long\":\"" + long_text + "\"}", kTask},
      {"notes.txt", "old notes", long_text, "old notes"},
      {"logo.png", std::string("data:image/png;base64,") + kPngBase64, "data:;base64," + long_base64, kPngBase64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call("setLocalData", Request("set", kApp, 3, c.name, c.old_row));
    std::string answer;
    {
      FileSizeLimit full_disk(4096);
      answer = Call("setLocalData", Request("set", kApp, 3, c.name, c.new_row));
    }
    EXPECT_EQ(answer, nlohmann::json({{"fileName", c.name}, {"localPath", std::string(kApp) + "/3/" + c.name}}).dump());
    EXPECT_EQ(Call("setLocalData", Request("get", kApp, 3, c.name)), nlohmann::json({{"fileRow", c.old_answer}}).dump());
  }
  // No temporary file is left behind.
  EXPECT_EQ(Snapshot(StorePath(std::string(kApp) + "/3")).size(), 3u);
}

// File names up to the system's 255 bytes are set, copied and read back: the temporary
// file of a write or copy has a short name of its own.
TEST_F(SetLocalData, LongestFileNamesAreSetCopiedAndRead) {
  const std::string name = std::string(251, 'n') + ".txt";
  EXPECT_EQ(Call("setLocalData", Request("set", "a", 1, name, "long name")),
            nlohmann::json({{"fileName", name}, {"localPath", "a/1/" + name}}).dump());
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "a", 1, name), "b", 2)), "null");
  EXPECT_EQ(Call("setLocalData", Request("get", "b", 2, name)), nlohmann::json({{"fileRow", "long name"}}).dump());
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "a", 1, ""), "c", 3)), "null");
  EXPECT_EQ(ReadFile(StorePath("c/3/" + name)), "long name");
}

// Regular files below a folder, by path relative to it, with their sizes.
std::map<std::string, std::uintmax_t> SizesBelow(const std::string& folder) {
  std::map<std::string, std::uintmax_t> sizes;
  if (!Exists(folder)) return sizes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) sizes[entry.path().lexically_relative(folder).string()] = entry.file_size();
  }
  return sizes;
}

// A folder copy made while a large "set" of that folder is being written takes nothing of
// the write: no half-written file, under its temporary name or any other. Every road by
// which the page copies a folder: "setLocalData", the synchronous edit, "fileOperation".
TEST_F(SetLocalData, AFolderCopyDuringALargeSetTakesNothingOfTheWrite) {
  WriteFile(StorePath("a/1/keep.txt"), "keep");
  const std::string large(32 << 20, 'x');  // long enough to be caught while it is written and synced
  const std::function<void(int)> roads[] = {
      [&](int version) { Send("setLocalData", WithTarget(Request("copy", "a", 1, ""), "b", version)); },
      [&](int version) {
        std::string output;
        ::FileEdit(router_->context(), WithTarget(Request("copy", "a", 1, ""), "b", version).dump(), output);
      },
      [&](int version) {
        Send("fileOperation", {{"type", "copy"}, {"filePath", StorePath("a/1")}, {"to", StorePath("b")},
                               {"fileRow", std::to_string(version)}});
      },
  };
  int version = 0;
  for (const auto& copy : roads) {
    SCOPED_TRACE("road " + std::to_string(&copy - roads));
    bool copied_during_write = false;
    for (int attempt = 0; attempt < 5 && !copied_during_write; ++attempt) {
      const std::string name = "large-" + std::to_string(++version) + ".txt";
      const std::string id = Send("setLocalData", Request("set", "a", 1, name, large));
      // The write's temporary file, the one name that is neither "keep.txt" nor "large-*";
      // none when the write was over before it was seen.
      std::string temporary;
      ASSERT_TRUE(testsupport::WaitFor([&] {
        for (const auto& entry : std::filesystem::directory_iterator(StorePath("a/1"))) {
          const std::string found = entry.path().filename().string();
          if (found != "keep.txt" && !found.starts_with("large-")) temporary = found;
        }
        return !temporary.empty() || Exists(StorePath("a/1/" + name));
      }, 60s));
      if (!temporary.empty()) {
        copy(version);
        // Still there after the copy: the copy saw the write under way.
        copied_during_write = Exists(StorePath("a/1/" + temporary));
      }
      ASSERT_TRUE(AnswerTo(id, 60s));
      // The large file only whole, when the copy came after the write.
      for (const auto& [copied, size] : SizesBelow(StorePath("b/" + std::to_string(version)))) {
        EXPECT_TRUE(copied == "keep.txt" || (copied == name && size == large.size())) << copied << ", " << size;
      }
      Send("setLocalData", Request("delete", "a", 1, name));
    }
    EXPECT_TRUE(copied_during_write) << "no copy ran while the write was under way";
  }
}

TEST_F(SetLocalData, CopyOntoItselfKeepsEverything) {
  Call("setLocalData", Request("set", "a", 1, "task.json", kTask));
  WriteFile(StorePath("a/1/sub/n.txt"), "n");
  const auto before = Snapshot(data_);
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "a", 1, "task.json"), "a", 1)), "null");
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "a", 1, "sub\\n.txt"), "a", 1)), "null");
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("copy", "a", 1, ""), "a", 1)), "null");
  EXPECT_EQ(Snapshot(data_), before);
}

TEST_F(SetLocalData, ExternalCopyBringsFilesAndFoldersIn) {
  const std::string outside = TestDir() + "import";
  WriteFile(outside + "/pic.png", kPngBytes);
  WriteFile(outside + "/tree/a.txt", "a");
  WriteFile(outside + "/tree/sub/task.json", "{\"plain\":1}");

  EXPECT_EQ(Call("setLocalData", WithTarget(Request("external_copy", "", 0, "img/p.png", outside + "/pic.png"), "b", 1)),
            "null");
  EXPECT_EQ(ReadFile(StorePath("b/1/img/p.png")), kPngBytes);
  // Page paths may use "\\" as separator.
  std::string windows_style = outside + "/tree";
  std::replace(windows_style.begin(), windows_style.end(), '/', '\\');
  windows_style[0] = '/';
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("external_copy", "", 0, "", windows_style), "b", 2)), "null");
  EXPECT_EQ(ReadFile(StorePath("b/2/a.txt")), "a");
  EXPECT_EQ(ReadFile(StorePath("b/2/sub/task.json")), "{\"plain\":1}");
  EXPECT_EQ(ReadFile(outside + "/pic.png"), kPngBytes);
}

TEST_F(SetLocalData, ExternalCopySourceWithANulIsRefused) {
  const std::string source = WriteFile(TestDir() + "import/pic.png", kPngBytes);
  // Cut at the NUL, the path would name another file than the one the page sent.
  const std::string cut_short = source + std::string("\0.txt", 5);
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("external_copy", "", 0, "p.png", cut_short), "b", 1)), "null");
  EXPECT_FALSE(Exists(StorePath("b/1/p.png")));
}

TEST_F(SetLocalData, ExternalCopyIntoItsOwnSubtreeOrOntoItselfChangesNothing) {
  WriteFile(StorePath("b/1/x.txt"), "x");
  const auto before = Snapshot(root_);
  // The source holds the data folder, so the target lies inside the source.
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("external_copy", "", 0, "", root_), "b", 1)), "null");
  EXPECT_EQ(Call("setLocalData", WithTarget(Request("external_copy", "", 0, "x.txt", StorePath("b/1/x.txt")), "b", 1)),
            "null");
  EXPECT_EQ(Snapshot(root_), before);
}

// Names that try to leave the data folder touch nothing outside it; "get" fails as a
// missing file does, the other operations answer as usual.
TEST_F(SetLocalData, NamesThatLeaveTheDataFolderTouchNothing) {
  ASSERT_EQ(symlink(sentinel_.c_str(), StorePath("linked").c_str()), 0);
  std::filesystem::create_directories(StorePath("a/1"));
  ASSERT_EQ(symlink(sentinel_.c_str(), StorePath("a/1/out").c_str()), 0);
  const auto before = Snapshot(sentinel_);

  struct Name {
    std::string appID;
    std::string fileName;
  };
  const Name names[] = {
      {"..", "sentinel/keep.txt"},
      {"a", "../../../sentinel/keep.txt"},
      {"a", "..\\..\\..\\sentinel\\keep.txt"},
      {"a", sentinel_ + "/keep.txt"},
      {"a", "out/keep.txt"},
      {"a", "out\\task.json"},
      {"linked", "keep.txt"},
      {"../sentinel", "keep.txt"},
      {"..\\sentinel", "keep.txt"},
      {sentinel_, "keep.txt"},
      {"", "keep.txt"},
      {"a", "sub//keep.txt"},
      {"a", std::string("keep.txt\0.png", 13)},
  };
  for (const Name& name : names) {
    SCOPED_TRACE(name.appID + " | " + name.fileName);
    EXPECT_EQ(Call("setLocalData", Request("get", name.appID, 1, name.fileName)), R"({"error":"bad"})");
    Call("setLocalData", Request("set", name.appID, 1, name.fileName, "{\"overwritten\":1}"));
    Call("setLocalData", Request("delete", name.appID, 1, name.fileName));
    Call("setLocalData", WithTarget(Request("copy", "b", 1, name.fileName), name.appID, 1));
    Call("setLocalData", WithTarget(Request("copy", name.appID, 1, name.fileName), "b", 1));
    Call("setLocalData", WithTarget(Request("external_copy", "", 0, name.fileName, TestDir() + "init.ini"), name.appID, 1));
    EXPECT_EQ(Snapshot(sentinel_), before);
  }
  // Whole folders: an unsafe application id in "to" or in the source.
  Call("setLocalData", Request("delete", "..", 0, ""));
  Call("setLocalData", WithTarget(Request("copy", "b", 1, ""), "../sentinel", 1));
  Call("setLocalData", WithTarget(Request("external_copy", "", 0, "", TestDir() + "home"), "..", 1));
  EXPECT_EQ(Snapshot(sentinel_), before);
  EXPECT_FALSE(Exists(StorePath("b/1/keep.txt")));
  EXPECT_FALSE(Exists(root_ + "1"));
}

}  // namespace
}  // namespace localdata

// The synchronous edit of the store ("CallNaviteFuncFileEdit"): outputs and results of
// every operation, the write that follows "set" on "kThreadMisc", and the copy that
// re-encrypts task files for the target application.

#include <dirent.h>
#include <sys/stat.h>

#include "Orvane/router/commands/file_edit.h"
#include "common/text/textcodec.h"
#include "tests/Orvane/router/commands/local_data_fixture.h"

namespace localdata {
namespace {

// A task file with a non-ASCII name and nested arrays, so the encrypted store and "get" must hand
// back the exact UTF-8 bytes they were given.
constexpr char kTask[] = "{\"name\":\"任务\",\"points\":[[1,2],[3,4]]}";

// Calls ::FileEdit directly instead of going through the command table; the "::" is needed because
// this fixture's name hides the free function.
class FileEdit : public LocalDataTest {
 protected:
  // Holds both the return value and the output, so one EXPECT_EQ checks both, and the operator<<
  // below prints both when a check fails.
  struct Result {
    bool ok;
    std::string output;
    bool operator==(const Result&) const = default;
  };
  friend std::ostream& operator<<(std::ostream& out, const Result& r) { return out << r.ok << " [" << r.output << "]"; }

  Result Edit(const nlohmann::json& param) { return EditText(param.dump()); }
  Result EditText(const std::string& param) {
    // The output starts as "left over", and no expected result in these tests is that text, so
    // each operation, failing ones included, is shown to overwrite the output.
    std::string output = "left over";
    const bool ok = ::FileEdit(router_->context(), param, output);
    return {ok, output};
  }
  // The key of an application is its ID followed by kSuffix, so "app.a" and "app.b" get different
  // keys.
  std::string Key(const std::string& appID) const { return appID + kSuffix; }
  // Sets through the edit and waits for the posted write.
  void SetAndWait(const std::string& appID, int version, const std::string& name, const std::string& row) {
    // A failed ASSERT here returns only from this helper, not from the test; the flush makes the
    // posted write land before the caller reads the file.
    ASSERT_TRUE(Edit(Request("set", appID, version, name, row)).ok);
    ASSERT_TRUE(FlushMisc());
  }
};

TEST_F(FileEdit, SetAnswersAtOnceAndTheWriteFollows) {
  // "set" answers at once with code 0, the file name and the store-relative path
  // "appID/version/name", before the file is known to be on disk.
  EXPECT_EQ(Edit(Request("set", "com.demo.app", 3, "task.json", kTask)),
            (Result{true, R"({"code":0,"fileName":"task.json","localPath":"com.demo.app/3/task.json"})"}));
  const std::string path = StorePath("com.demo.app/3/task.json");
  // Only after the flush can the stored file be checked: it must decrypt with the application's
  // key to the text that was set.
  ASSERT_TRUE(FlushMisc());
  EXPECT_EQ(OpensslDecrypt(path, Key("com.demo.app")), kTask);
  // "get" of a task file answers the decrypted text, not the cipher text on disk.
  EXPECT_EQ(Edit(Request("get", "com.demo.app", 3, "task.json")), (Result{true, kTask}));
}

// The write posted by the edit answers nobody: neither a pending request with the empty
// id nor one with an id the edit's parameter happens to name.
TEST_F(FileEdit, PostedWriteNeverAnswersThePage) {
  // Each of these calls must start a pending request; at the end of the test, a second call with
  // the same id still has no value, which shows that nothing answered the first.
  ASSERT_TRUE(PageCall(*router_, &page_, "", "").Hold().has_value());
  ASSERT_TRUE(PageCall(*router_, &page_, "e1", "").Hold().has_value());
  nlohmann::json set = Request("set", "a", 1, "n.txt", "text");
  // The parameter names the same id as a pending request, to show that the write does not answer
  // by that field.
  set["asyncID"] = "e1";
  ASSERT_TRUE(Edit(set).ok);
  ASSERT_TRUE(FlushMisc());
  ASSERT_EQ(ReadFile(StorePath("a/1/n.txt")), "text");
  // Whatever the write handed to the UI thread has run once this marker has.
  bool flushed = false;
  ASSERT_TRUE(ui::ThreadManager::PostTask(ui::kThreadUI, [&] { flushed = true; }));
  ASSERT_TRUE(ui_.PumpUntil([&] { return flushed; }));
  // No call at all reached the page, besides neither pending request being answered.
  EXPECT_TRUE(page_.page_calls().empty());
  EXPECT_FALSE(PageCall(*router_, &page_, "", "").Hold().has_value()) << "still pending";
  EXPECT_FALSE(PageCall(*router_, &page_, "e1", "").Hold().has_value()) << "still pending";
}

TEST_F(FileEdit, GetOutputs) {
  WriteFile(StorePath("a/1/main.js"), "let s = \"x\";\n");
  WriteFile(StorePath("a/1/data.json"), "not json at all");
  WriteFile(StorePath("a/1/empty.txt"), "");
  WriteFile(StorePath("a/1/one.yaml"), "a: 1\n");
  WriteFile(StorePath("a/1/empty.yaml"), "");
  WriteFile(StorePath("a/1/bad.yaml"), "a: [1, 2\n");
  WriteFile(StorePath("a/1/pic.png"), "abc");
  // Encrypted with the key of "other", so decrypting it with the key of "a" fails; the case list
  // names it with a backslash, which acts as a path separator.
  WriteFile(StorePath("a/1/sub/task.json"), AesEcbEncryptToBase64("{\"t\":1}", Key("other")));
  struct Case {
    const char* file;
    Result result;
  };
  // Outputs by file class: JavaScript is wrapped as {"js": ...}, JSON that does not parse is
  // passed on as it is, an empty text gives "{}", YAML becomes JSON ("null" when empty), bad YAML
  // fails with no output, PNG becomes Base64, and a missing file fails with "{}" or "" depending
  // on its class.
  const Case cases[] = {
      {"main.js", {true, R"({"js":"let s = \"x\";\n"})"}},
      {"data.json", {true, "not json at all"}},
      {"empty.txt", {true, "{}"}},
      {"one.yaml", {true, R"({"a":1})"}},
      {"empty.yaml", {true, "null"}},
      {"bad.yaml", {false, ""}},
      {"pic.png", {true, "YWJj"}},
      {"sub\\task.json", {true, "{}"}},  // does not decrypt with "a"'s key
      {"missing.json", {false, "{}"}},
      {"missing.png", {false, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Edit(Request("get", "a", 1, c.file)), c.result) << c.file;
}

TEST_F(FileEdit, OtherOperations) {
  WriteFile(StorePath("a/1/x.txt"), "x");
  // "delete" answers "null", and does so again when the file is already gone.
  EXPECT_EQ(Edit(Request("delete", "a", 1, "x.txt")), (Result{true, "null"}));
  EXPECT_FALSE(Exists(StorePath("a/1/x.txt")));
  EXPECT_EQ(Edit(Request("delete", "a", 1, "x.txt")), (Result{true, "null"}));
  // A copy whose source does not exist, and an external copy from a path that does not exist,
  // still answer code 0.
  EXPECT_EQ(Edit(WithTarget(Request("copy", "a", 1, "none.txt"), "b", 1)), (Result{true, R"({"code":0})"}));
  EXPECT_EQ(Edit(WithTarget(Request("external_copy", "", 0, "e.txt", "/nonexistent"), "b", 1)),
            (Result{true, R"({"code":0})"}));
  // Operation names are case-sensitive: "Get" matches nothing, yet the call returns true with
  // empty output, as a parameter that is not JSON does.
  EXPECT_EQ(Edit(Request("Get", "a", 1, "x.txt")), (Result{true, ""}));
  EXPECT_EQ(EditText("{broken"), (Result{true, ""}));
  // After both threads are drained, the page has still had no call, so none of these operations
  // answers it.
  ASSERT_TRUE(FlushMisc());
  ASSERT_TRUE(ui_.RunUntilIdle());
  EXPECT_TRUE(page_.page_calls().empty());
}

TEST_F(FileEdit, CopyReencryptsTheTaskFileForTheTarget) {
  SetAndWait("app.a", 1, "task.json", kTask);
  EXPECT_EQ(Edit(WithTarget(Request("copy", "app.a", 1, "task.json"), "app.b", 2)), (Result{true, R"({"code":0})"}));
  const std::string target = StorePath("app.b/2/task.json");
  EXPECT_EQ(OpensslDecrypt(target, Key("app.b")), kTask);
  // The copy must not keep the source's encryption: the target does not decrypt with the source
  // key.
  EXPECT_NE(OpensslDecrypt(target, Key("app.a")), kTask);
  EXPECT_EQ(Edit(Request("get", "app.b", 2, "task.json")), (Result{true, kTask}));
}

TEST_F(FileEdit, FolderCopyReencryptsEveryCopiedTaskFile) {
  SetAndWait("app.a", 1, "task.json", kTask);
  SetAndWait("app.a", 1, "lvl/deeper/task.json", "{\"deep\":true}");
  // A task file stored as plain JSON, and one that is neither Base64 nor JSON, check what the copy
  // does with content it cannot decrypt.
  WriteFile(StorePath("app.a/1/lvl/plain/task.json"), "{\"plain\":1}");
  WriteFile(StorePath("app.a/1/lvl/odd/task.json"), "not base64 and not json");
  // The target's own task file, encrypted for the target, is not the copy's business.
  const std::string own = AesEcbEncryptToBase64("{\"own\":1}", Key("app.b"));
  // A file that exists only in the target must come through the copy unchanged.
  WriteFile(StorePath("app.b/2/kept/task.json"), own);

  // An empty file name copies the whole version folder, and each task file in it is re-encrypted
  // for the target.
  EXPECT_EQ(Edit(WithTarget(Request("copy", "app.a", 1, ""), "app.b", 2)), (Result{true, R"({"code":0})"}));
  EXPECT_EQ(OpensslDecrypt(StorePath("app.b/2/task.json"), Key("app.b")), kTask);
  EXPECT_EQ(OpensslDecrypt(StorePath("app.b/2/lvl/deeper/task.json"), Key("app.b")), "{\"deep\":true}");
  // Plain content stays as it is; what cannot be decrypted is copied, never emptied.
  EXPECT_EQ(ReadFile(StorePath("app.b/2/lvl/plain/task.json")), "{\"plain\":1}");
  EXPECT_EQ(ReadFile(StorePath("app.b/2/lvl/odd/task.json")), "not base64 and not json");
  EXPECT_EQ(ReadFile(StorePath("app.b/2/kept/task.json")), own);
  // The source is untouched.
  EXPECT_EQ(OpensslDecrypt(StorePath("app.a/1/task.json"), Key("app.a")), kTask);
}

// A sub-folder that cannot be read is one failed entry: the copy goes on with the next
// ones and still re-encrypts every task file it copied.
TEST_F(FileEdit, FolderCopyGoesOnPastAnUnreadableSubFolder) {
  SetAndWait("app.a", 1, "task.json", kTask);
  SetAndWait("app.a", 1, "b-locked/task.json", kTask);
  SetAndWait("app.a", 1, "c-later/task.json", "{\"later\":1}");
  const std::string locked = StorePath("app.a/1/b-locked");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  {
    // opendir failing inside this scope proves the folder really is unreadable there, so the copy
    // below does face a failed entry.
    testsupport::ObeyFilePermissions obey;
    DIR* unreadable = opendir(locked.c_str());
    ASSERT_EQ(unreadable, nullptr);
    EXPECT_EQ(Edit(WithTarget(Request("copy", "app.a", 1, ""), "app.b", 2)), (Result{true, R"({"code":0})"}));
  }
  // Access is restored before the checks; the copy itself ran wholly inside the scope.
  chmod(locked.c_str(), 0700);
  EXPECT_EQ(OpensslDecrypt(StorePath("app.b/2/task.json"), Key("app.b")), kTask);
  EXPECT_EQ(OpensslDecrypt(StorePath("app.b/2/c-later/task.json"), Key("app.b")), "{\"later\":1}");
  // Only the unreadable folder is missing; the root file and "c-later", which comes after it, were
  // still copied and re-encrypted.
  EXPECT_FALSE(Exists(StorePath("app.b/2/b-locked/task.json")));
}

TEST_F(FileEdit, SingleTaskFileCopyKeepsWhatItCannotReencrypt) {
  WriteFile(StorePath("app.a/1/plain/task.json"), "{\"plain\":1}");
  WriteFile(StorePath("app.a/1/odd/task.json"), "garbage");
  for (const char* name : {"plain/task.json", "odd/task.json"}) {
    // The answer is ignored; only the bytes on disk are checked, and they must equal the source
    // for content that cannot be re-encrypted.
    Edit(WithTarget(Request("copy", "app.a", 1, name), "app.b", 1));
    EXPECT_EQ(ReadFile(StorePath(std::string("app.b/1/") + name)), ReadFile(StorePath(std::string("app.a/1/") + name)));
  }
  // A source that cannot be read leaves the target as it was.
  WriteFile(StorePath("app.b/1/gone/task.json"), "earlier");
  // The source does not exist, so the target keeps its earlier content instead of being emptied.
  Edit(WithTarget(Request("copy", "app.a", 1, "gone/task.json"), "app.b", 1));
  EXPECT_EQ(ReadFile(StorePath("app.b/1/gone/task.json")), "earlier");
}

TEST_F(FileEdit, CopyOntoItselfKeepsTheTaskFile) {
  SetAndWait("app.a", 1, "task.json", kTask);
  // The whole data folder is compared, so a copy onto itself, of a single file or of the whole
  // folder, must change no byte anywhere.
  const auto before = Snapshot(data_);
  Edit(WithTarget(Request("copy", "app.a", 1, "task.json"), "app.a", 1));
  Edit(WithTarget(Request("copy", "app.a", 1, ""), "app.a", 1));
  EXPECT_EQ(Snapshot(data_), before);
}

TEST_F(FileEdit, ExternalCopyDoesNoEncryptionWork) {
  const std::string outside = WriteFile(TestDir() + "import/task.json", "{\"raw\":1}");
  // An external copy stores the plain source bytes; the target's task file is not encrypted.
  Edit(WithTarget(Request("external_copy", "", 0, "task.json", outside), "app.b", 1));
  EXPECT_EQ(ReadFile(StorePath("app.b/1/task.json")), "{\"raw\":1}");
}

TEST_F(FileEdit, NamesThatLeaveTheDataFolderTouchNothing) {
  const auto before = Snapshot(sentinel_);
  WriteFile(StorePath("b/1/task.json"), AesEcbEncryptToBase64(kTask, Key("b")));
  for (const std::string name : {"../../../sentinel/task.json", "..\\..\\..\\sentinel\\keep.txt"}) {
    // File names that climb out with "/" or "\\" are refused as a missing JSON file would be, and
    // set, delete and the copies that follow must not touch the sentinel folder.
    EXPECT_EQ(Edit(Request("get", "b", 1, name)), (Result{false, "{}"}));
    Edit(Request("set", "b", 1, name, "{\"x\":1}"));
    Edit(Request("delete", "b", 1, name));
    // Here the target application ID itself climbs out of the data folder.
    Edit(WithTarget(Request("copy", "b", 1, "task.json"), "..", 1));
    Edit(WithTarget(Request("copy", "b", 1, ""), "../sentinel", 1));
  }
  // An application ID of ".." is refused as a missing PNG would be.
  EXPECT_EQ(Edit(Request("get", "..", 1, "sentinel/pic.png")), (Result{false, ""}));
  // A final set is flushed, so that any write posted by the refused sets above has had its chance
  // to run before the sentinel is compared.
  SetAndWait("b", 1, "done.txt", "flushes the worker");
  EXPECT_EQ(Snapshot(sentinel_), before);
}

}  // namespace
}  // namespace localdata

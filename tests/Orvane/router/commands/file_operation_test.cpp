// "fileOperation": files and folders by absolute path, with the store's file classes but
// no encryption; YAML read as JSON; the exact answers of every operation.

#include <unistd.h>

#include "tests/Orvane/router/commands/local_data_fixture.h"

namespace localdata {
namespace {

// Sends "fileOperation" through the command table and returns the answer text.
class FileOperation : public LocalDataTest {
 protected:
  // Every request carries all four fields; fields a test does not need are empty strings.
  static nlohmann::json Op(const std::string& type, const std::string& filePath, const std::string& fileRow = "",
                           const std::string& to = "") {
    return {{"type", type}, {"filePath", filePath}, {"fileRow", fileRow}, {"to", to}};
  }
  std::string Do(const nlohmann::json& param) { return Call("fileOperation", param); }
  // nlohmann::json sorts object keys when it dumps, so this answer, and the constants below, are
  // in key order.
  static std::string GetAnswer(const std::string& row) {
    return nlohmann::json({{"code", 0}, {"fileRow", row}, {"type", "get"}}).dump();
  }

  // "set" gives this answer even when nothing was written (see the failing set and the relative
  // path below), so its answer does not report failures.
  static constexpr char kSetDone[] = R"({"code":0,"error":"none","type":"set"})";
  static constexpr char kGetBad[] = R"({"code":404,"error":"bad","type":"get"})";
  static constexpr char kDeleteDone[] = R"({"code":0,"error":"none","type":"delete"})";
  static constexpr char kCopyDone[] = R"({"code":0,"error":"none","type":"copy"})";
};

TEST_F(FileOperation, SetCreatesTheFolderChain) {
  const std::string path = TestDir() + "work/a/b/c/notes.txt";
  // The folders "a/b/c" do not exist before the set; it creates them.
  EXPECT_EQ(Do(Op("set", path, "第一行\nline two")), kSetDone);
  EXPECT_EQ(ReadFile(path), "第一行\nline two");
  EXPECT_EQ(Do(Op("get", path)), GetAnswer("第一行\nline two"));
}

TEST_F(FileOperation, ASetThatFailsPartWayKeepsTheOldFile) {
  const std::string path = WriteFile(TestDir() + "work/notes.txt", "old notes");
  std::string answer;
  {
    // Limits the file size for this scope only: the write of 20000 bytes fails past 4096.
    FileSizeLimit full_disk(4096);
    answer = Do(Op("set", path, std::string(20000, 'x')));
  }
  EXPECT_EQ(answer, kSetDone);
  EXPECT_EQ(Do(Op("get", path)), GetAnswer("old notes"));
  // The folder still holds exactly one file, so a failed set leaves no partial or extra file
  // beside the old one.
  EXPECT_EQ(Snapshot(TestDir() + "work").size(), 1u);
}

TEST_F(FileOperation, TaskFilesTravelUnchanged) {
  const std::string path = TestDir() + "work/task.json";
  // Through "fileOperation", a task file is written as given, not encrypted.
  EXPECT_EQ(Do(Op("set", path, "{\"t\":1}")), kSetDone);
  EXPECT_EQ(ReadFile(path), "{\"t\":1}");
  // A store task file is answered as its stored cipher text.
  Call("setLocalData", Request("set", "a", 1, "task.json", "{\"secret\":1}"));
  const std::string stored = ReadFile(StorePath("a/1/task.json"));
  // The stored file does not begin with "{", so it is cipher text and not the plain JSON.
  ASSERT_NE(stored.front(), '{');
  EXPECT_EQ(Do(Op("get", StorePath("a/1/task.json"))), GetAnswer(stored));
}

TEST_F(FileOperation, BinaryFilesAndYaml) {
  const std::string png = TestDir() + "work/p.png";
  // A data URI is stripped and decoded before writing, and "get" answers the PNG as Base64.
  EXPECT_EQ(Do(Op("set", png, "data:image/png;base64,YWJj")), kSetDone);
  EXPECT_EQ(ReadFile(png), "abc");
  EXPECT_EQ(Do(Op("get", png)), GetAnswer("YWJj"));

  WriteFile(TestDir() + "work/good.yaml", "name: demo\nsize: 3\nitems:\n  - a\n");
  WriteFile(TestDir() + "work/bad.yaml", "a: [1, 2\n");
  // Good YAML is answered as JSON in key order; YAML that does not parse is answered as its raw
  // text, where the store edit instead fails.
  EXPECT_EQ(Do(Op("get", TestDir() + "work/good.yaml")), GetAnswer(R"({"items":["a"],"name":"demo","size":3})"));
  EXPECT_EQ(Do(Op("get", TestDir() + "work/bad.yaml")), GetAnswer("a: [1, 2\n"));
}

TEST_F(FileOperation, GetFailures) {
  WriteFile(TestDir() + "work/empty.png", "");
  WriteFile(TestDir() + "work/empty.txt", "");
  struct Case {
    const char* file;
    std::string answer;
  };
  const Case cases[] = {
      {"missing.txt", kGetBad}, {"missing.png", kGetBad}, {"empty.png", kGetBad}, {"empty.txt", GetAnswer("")},
  };
  for (const Case& c : cases) EXPECT_EQ(Do(Op("get", TestDir() + "work/" + c.file)), c.answer) << c.file;
  // An empty path is refused in the same way as a missing file.
  EXPECT_EQ(Do(Op("get", "")), kGetBad);
}

TEST_F(FileOperation, BackslashesAreSeparators) {
  std::string path = TestDir() + "work/sub/w.txt";
  // Starting after the first character keeps the leading "/", so the path stays absolute while
  // every later "/" becomes "\\".
  std::replace(path.begin() + 1, path.end(), '/', '\\');
  EXPECT_EQ(Do(Op("set", path, "w")), kSetDone);
  EXPECT_EQ(ReadFile(TestDir() + "work/sub/w.txt"), "w");
  EXPECT_EQ(Do(Op("get", path)), GetAnswer("w"));
  EXPECT_EQ(Do(Op("delete", path)), kDeleteDone);
  EXPECT_FALSE(Exists(TestDir() + "work/sub/w.txt"));
}

TEST_F(FileOperation, RelativePathsAreRefused) {
  const std::string name = "fileop-relative-" + std::to_string(getpid()) + ".txt";
  // A relative path still gets the "set" answer, yet nothing is written and "get" fails; the
  // process id keeps the name apart from other runs in the same working folder.
  EXPECT_EQ(Do(Op("set", name, "x")), kSetDone);
  EXPECT_EQ(Do(Op("get", name)), kGetBad);
  EXPECT_FALSE(Exists(name));
}

TEST_F(FileOperation, CopyFileIntoAFolder) {
  const std::string source = WriteFile(TestDir() + "src/a.png", "new bytes");
  WriteFile(TestDir() + "dst/a.png", "old bytes");
  // Copying a file into a folder keeps its name and replaces a file already there; a folder that
  // does not exist, even with a trailing slash, is created.
  EXPECT_EQ(Do(Op("copy", source, "", TestDir() + "dst")), kCopyDone);
  EXPECT_EQ(ReadFile(TestDir() + "dst/a.png"), "new bytes");
  EXPECT_EQ(Do(Op("copy", source, "", TestDir() + "fresh/deeper/")), kCopyDone);
  EXPECT_EQ(ReadFile(TestDir() + "fresh/deeper/a.png"), "new bytes");
  // Onto itself: the file stays.
  EXPECT_EQ(Do(Op("copy", source, "", TestDir() + "src")), kCopyDone);
  EXPECT_EQ(ReadFile(source), "new bytes");
}

TEST_F(FileOperation, CopyFolderUnderANewName) {
  WriteFile(TestDir() + "tree/a.txt", "a");
  WriteFile(TestDir() + "tree/sub/b.bin", "b");
  // For a folder, "fileRow" gives the name of the copy inside "to": "tree" becomes "out/copied".
  EXPECT_EQ(Do(Op("copy", TestDir() + "tree", "copied", TestDir() + "out")), kCopyDone);
  EXPECT_EQ(ReadFile(TestDir() + "out/copied/a.txt"), "a");
  EXPECT_EQ(ReadFile(TestDir() + "out/copied/sub/b.bin"), "b");

  // Into its own subtree, or under a name that is not one plain name: nothing happens.
  const auto before = Snapshot(TestDir() + "tree");
  // Refused copies still give the copy answer; only the unchanged tree shows that they were
  // refused.
  EXPECT_EQ(Do(Op("copy", TestDir() + "tree", "inner", TestDir() + "tree/sub")), kCopyDone);
  EXPECT_EQ(Do(Op("copy", TestDir() + "tree", "", TestDir() + "tree")), kCopyDone);
  EXPECT_EQ(Do(Op("copy", TestDir() + "tree", "../tree/again", TestDir() + "out")), kCopyDone);
  EXPECT_EQ(Snapshot(TestDir() + "tree"), before);
  EXPECT_FALSE(Exists(TestDir() + "tree/again"));
}

TEST_F(FileOperation, Delete) {
  WriteFile(TestDir() + "gone/a/b.txt", "b");
  WriteFile(TestDir() + "single.txt", "s");
  // "delete" removes a folder with all its contents, removes a single file, and answers the same
  // when the path never existed.
  EXPECT_EQ(Do(Op("delete", TestDir() + "gone")), kDeleteDone);
  EXPECT_FALSE(Exists(TestDir() + "gone"));
  EXPECT_EQ(Do(Op("delete", TestDir() + "single.txt")), kDeleteDone);
  EXPECT_FALSE(Exists(TestDir() + "single.txt"));
  EXPECT_EQ(Do(Op("delete", TestDir() + "never-there")), kDeleteDone);
}

TEST_F(FileOperation, TheHomeFolderAndEveryFolderHoldingItAreNeverDeletedAsAWhole) {
  const std::string users = TestDir() + "users";
  const std::string home = users + "/u/home";
  CommandServices services = ProcessCommandServices();
  // The context's services are replaced before any request, so the home folder list applies to
  // every delete below.
  services.home_folders = {home, ""};  // as the environment and an empty user database entry give it
  router_->context().SetServices(std::move(services));
  WriteFile(home + "/precious.txt", "p");
  // Each form names the home folder or a folder above it, through trailing slashes, "..",
  // backslashes or a mix; every form gets the delete answer, but the home folder's file must
  // survive.
  for (const std::string& form : {home, home + "/", home + "/sub/..", home + "\\", home + "/..", home + "/../..",
                                   users, users + "/u/", TestDir() + "users/u/home\\..\\.."}) {
    // Recreated each round, so the form through "sub/.." names a folder that exists even if an
    // earlier delete removed it.
    std::filesystem::create_directories(home + "/sub");
    EXPECT_EQ(Do(Op("delete", form)), kDeleteDone) << form;
    EXPECT_EQ(ReadFile(home + "/precious.txt"), "p") << form;
  }
  // A folder beside the home folder is an ordinary folder.
  WriteFile(users + "/u/other/x.txt", "x");
  // The guard covers only the home folder and the folders holding it, not everything beneath
  // "users".
  EXPECT_EQ(Do(Op("delete", users + "/u/other")), kDeleteDone);
  EXPECT_FALSE(Exists(users + "/u/other"));
}

TEST_F(FileOperation, OtherTypesAnswerEmptyObject) {
  for (const char* type : {"Copy", "SET", "", "move"}) {
    // The type is matched case-sensitively, and an empty or unknown type answers "{}".
    EXPECT_EQ(Do(Op(type, TestDir() + "x.txt", "x", TestDir() + "y")), "{}") << type;
  }
  // A parameter that is a JSON array instead of an object answers "{}" as well.
  EXPECT_EQ(AnswerTo(SendAs(NextId(), "fileOperation", "[]")), "{}");
  EXPECT_FALSE(Exists(TestDir() + "x.txt"));
}

TEST_F(FileOperation, DuplicatePendingIdGetsOneAnswer) {
  // The second request reuses the id while the first is still pending.
  SendAs("same", "fileOperation", Op("set", TestDir() + "d.txt", "first").dump());
  SendAs("same", "fileOperation", Op("set", TestDir() + "d.txt", "second").dump());
  ASSERT_TRUE(AnswerTo("same"));
  ASSERT_TRUE(FlushMisc());
  ASSERT_TRUE(ui_.RunUntilIdle());
  // Only one answer arrives, and the file holds "first", so the second request was not run at all.
  EXPECT_EQ(AnswersTo("same").size(), 1u);
  EXPECT_EQ(ReadFile(TestDir() + "d.txt"), "first");
}

}  // namespace
}  // namespace localdata

// "verifyLocalData" through the command table: which listed files of a version are missing.

#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>
#include <string>

#include "tests/Orvane/router/commands/local_data_fixture.h"

namespace localdata {
namespace {

using VerifyLocalData = LocalDataTest;

TEST_F(VerifyLocalData, MissingPathsAreListedAsTheyWereSent) {
  WriteFile(StorePath("app/2/a/b.json"), "{}");
  WriteFile(StorePath("app/2/folder/inner.txt"), "x");
  const nlohmann::json paths = {"a/b.json", "a\\b.json", "c.png", "folder", "../../sentinel/keep.txt", "d\\e.txt"};
  EXPECT_EQ(Call("verifyLocalData", {{"appID", "app"}, {"version", 2}, {"localPaths", paths}}),
            R"({"error":true,"fileList":["c.png","../../sentinel/keep.txt","d\\e.txt"]})");
}

// A temporary file of the program (a write under way) is no file of the page; a name of
// the page's that merely begins as one is.
TEST_F(VerifyLocalData, OnlyTheProgramsOwnTemporaryFilesCountAsMissing) {
  const char* const pages[] = {".lumora-dir/a.json", ".lumora", ".lumora-notes.txt", "sub/.lumora-keep",
                               ".lumora-Ab12C.tmp", ".lumora-Ab12Cd.tmpx", ".lumora-Ab1_Cd.tmp"};
  for (const char* name : pages) WriteFile(StorePath(std::string("app/2/") + name), "the page's");
  WriteFile(StorePath("app/2/.lumora-Ab12Cd.tmp"), "half");
  WriteFile(StorePath("app/2/.lumora-Zz99Yy.tmp/a.json"), "{}");
  const nlohmann::json paths = {".lumora-Ab12Cd.tmp", ".lumora-Zz99Yy.tmp\\a.json", ".lumora-dir\\a.json", ".lumora",
                                ".lumora-notes.txt",  "sub/.lumora-keep",          ".lumora-Ab12C.tmp",
                                ".lumora-Ab12Cd.tmpx", ".lumora-Ab1_Cd.tmp"};
  EXPECT_EQ(Call("verifyLocalData", {{"appID", "app"}, {"version", 2}, {"localPaths", paths}}),
            R"({"error":true,"fileList":[".lumora-Ab12Cd.tmp",".lumora-Zz99Yy.tmp\\a.json"]})");
}

// Whatever road a lookup takes, links count where they lead and only inside the data
// folder.
TEST_F(VerifyLocalData, LinksCountWhereTheyLeadInsideTheDataFolder) {
  WriteFile(StorePath("app/2/real/a.json"), "{}");
  WriteFile(StorePath("other/1/b.json"), "{}");
  ASSERT_EQ(symlink("real", StorePath("app/2/inside").c_str()), 0);
  ASSERT_EQ(symlink(StorePath("other/1/b.json").c_str(), StorePath("app/2/absolute.json").c_str()), 0);
  ASSERT_EQ(symlink((sentinel_ + "/keep.txt").c_str(), StorePath("app/2/out.txt").c_str()), 0);
  ASSERT_EQ(symlink(sentinel_.c_str(), StorePath("app/2/outdir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", StorePath("app/2/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(StorePath("app/2/fifo").c_str(), 0600), 0);
  const nlohmann::json paths = {"inside/a.json", "inside\\a.json", "absolute.json", "out.txt", "outdir/keep.txt",
                                "dangling",      "fifo",             "",              "inside/none.json",
                                "real/./a.json", "real/a.json/x"};
  EXPECT_EQ(Call("verifyLocalData", {{"appID", "app"}, {"version", 2}, {"localPaths", paths}}),
            R"({"error":true,"fileList":["out.txt","outdir/keep.txt","dangling","inside/none.json","real/a.json/x"]})");
  EXPECT_EQ(Call("verifyLocalData", {{"appID", "app"}, {"version", 3}, {"localPaths", {""}}}),
            R"({"error":true,"fileList":[""]})");
}

TEST_F(VerifyLocalData, NothingMissingAnswersNull) {
  WriteFile(StorePath("app/2/a/b.json"), "{}");
  const char* requests[] = {R"({"appID":"app","version":2,"localPaths":["a/b.json"]})",
                            R"({"appID":"app","version":2,"localPaths":[]})", "not json",
                            R"({"appID":5,"version":2,"localPaths":["missing"]})"};
  for (const char* request : requests) {
    EXPECT_EQ(AnswerTo(SendAs(NextId(), "verifyLocalData", request)), R"({"error":false,"fileList":null})")
        << request;
  }
}

// After a quit the check stops unanswered; store reads queued behind it still run.
TEST_F(VerifyLocalData, AQuitStopsTheCheckUnanswered) {
  WriteFile(StorePath("app/2/a/b.json"), "{}");
  std::stop_source quit;
  router_->context().SetQuitToken(quit.get_token());
  quit.request_stop();
  const std::string id = Send("verifyLocalData", {{"appID", "app"}, {"version", 2}, {"localPaths", {"a/b.json"}}});
  // Answered on the same two threads after the check: any answer to it came first.
  EXPECT_EQ(Call("setLocalData", Request("get", "app", 2, "a/b.json")), R"({"fileRow":"{}"})");
  EXPECT_TRUE(AnswersTo(id).empty());
}

}  // namespace
}  // namespace localdata

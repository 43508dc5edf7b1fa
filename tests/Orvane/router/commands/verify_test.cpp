// "verifyLocalData" through the command table: which listed files of a version are missing.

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

}  // namespace
}  // namespace localdata

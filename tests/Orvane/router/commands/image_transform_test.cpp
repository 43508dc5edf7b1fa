// "jsonBase64Transform" through the command table: data URI images of a task file become
// numbered files of the version folder, the file is rewritten compact and sorted, and the
// answer is the file as it is on disk.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>

#include "common/text/textcodec.h"
#include "tests/Orvane/router/commands/local_data_fixture.h"

namespace localdata {
namespace {

using nlohmann::json;

// Base64Encode is called twice: first with no output buffer to get the size, then to fill a string
// of exactly that size.
std::string ToBase64(const std::string& bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  std::string text(static_cast<std::size_t>(Base64Encode(data, size, nullptr, 0)), '\0');
  Base64Encode(data, size, reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(text.size()));
  return text;
}

// Builds "data:image/<type>;base64,<data>", the form the transform turns into files.
std::string DataUri(const std::string& type, const std::string& bytes) {
  return "data:image/" + type + ";base64," + ToBase64(bytes);
}

// The length is given explicitly, so the zero bytes inside these literals are kept in the strings.
const std::string kPng("\x89PNG\r\n\x1a\n\x00\xff", 10);
const std::string kJpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
const std::string kOther("second \x00 png\n", 13);

class ImageTransform : public LocalDataTest {
 protected:
  void SetUp() override {
    LocalDataTest::SetUp();
    // The trailing slash lets Images() strip the folder prefix and leave names such as "1.png".
    folder_ = data_ + "/app/1/";
  }

  std::string Transform(const std::string& fileName, const std::string& appID = "app") {
    // The version is always 1; only the file name and the application ID vary.
    return Call("jsonBase64Transform", {{"appID", appID}, {"version", 1}, {"fileName", fileName}});
  }

  // The files of the version folder but the task files.
  std::map<std::string, std::string> Images() const {
    std::map<std::string, std::string> images;
    for (const auto& [path, content] : Snapshot(folder_)) {
      // Keys are paths relative to the version folder, so files in subfolders keep their subfolder
      // in the key.
      if (!path.ends_with(".json")) images[path.substr(folder_.size())] = content;
    }
    return images;
  }

  std::string folder_;  // the version folder
};

TEST_F(ImageTransform, ImagesBecomeNumberedFilesAndTheFileIsRewrittenCompactAndSorted) {
  // "a" sorts first, but every "templateImg" is numbered before any "templateBase64".
  const json task = {
      {"z", 1},
      {"a", {{"templateBase64", DataUri("png", kOther)}}},
      {"list", json::array({{{"templateImg", DataUri("png", kPng)}, {"name", "first"}},
                            {{"templateImg", "data:image/jpeg;base64," + ToBase64(kJpeg).insert(4, "\n")}}})},
  };
  WriteFile(folder_ + "task.json", task.dump(2));

  const std::string answer = Transform("task.json");

  const json expected = {
      {"z", 1},
      {"a", {{"templateBase64", "3.png"}}},
      {"list", json::array({{{"templateImg", "1.png"}, {"name", "first"}}, {{"templateImg", "2.jpeg"}}})},
  };
  // The rewritten file is compact JSON in key order, and the answer equals the file as it is on
  // disk.
  EXPECT_EQ(ReadFile(folder_ + "task.json"), R"({"a":{"templateBase64":"3.png"},"list":[{"name":"first",)"
                                             R"("templateImg":"1.png"},{"templateImg":"2.jpeg"}],"z":1})");
  EXPECT_EQ(json::parse(ReadFile(folder_ + "task.json")), expected);
  EXPECT_EQ(answer, ReadFile(folder_ + "task.json"));
  // Numbering follows the rule above: the two "templateImg" images get 1 and 2, the
  // "templateBase64" image gets 3, each extension being the MIME subtype.
  EXPECT_EQ(Images(), (std::map<std::string, std::string>{{"1.png", kPng}, {"2.jpeg", kJpeg}, {"3.png", kOther}}));
}

struct Case {
  const char* name;
  json task;
  json expected;                                // the task file afterwards
  std::map<std::string, std::string> images;    // the folder's other files afterwards
  std::map<std::string, std::string> existing;  // files the folder had before
};

// Each case starts from an empty folder holding only its "existing" files, and checks the answer,
// the rewritten file and the folder's other files.
TEST_F(ImageTransform, MembersThatCannotBecomeFilesStayAsTheyAre) {
  const std::string long_type(200 * 1024, 'x');
  std::string many_prefixes;
  // "image/" is repeated 40000 times, 240000 characters before the only ";", to check that such a
  // value is left unchanged.
  for (int i = 0; i < 40000; ++i) many_prefixes += "image/";
  const std::string bad_base64 = "data:image/png;base64,QU*D";
  const Case cases[] = {
      {"the outer member stops the descent",
       {{"templateImg", DataUri("png", kPng)}, {"inner", {{"templateImg", DataUri("png", kJpeg)}}}},
       {{"templateImg", "1.png"}, {"inner", {{"templateImg", DataUri("png", kJpeg)}}}},
       {{"1.png", kPng}},
       {}},
      {"a member that is no string stops the descent too",
       {{"templateImg", {{"templateImg", DataUri("png", kPng)}}}, {"n", {{"templateBase64", 5}}}},
       {{"templateImg", {{"templateImg", DataUri("png", kPng)}}}, {"n", {{"templateBase64", 5}}}},
       {},
       {}},
      {"a type that is a path",
       {{"templateImg", DataUri("x/../../t", kPng)}},
       {{"templateImg", DataUri("x/../../t", kPng)}},
       {},
       {}},
      {"a type of 200 KB without a semicolon",
       {{"templateImg", "data:image/" + long_type + ";base64,QUJD"}},
       {{"templateImg", "data:image/" + long_type + ";base64,QUJD"}},
       {},
       {}},
      {"many image prefixes before the only semicolon",
       {{"templateImg", many_prefixes + ";base64,QUJD"}},
       {{"templateImg", many_prefixes + ";base64,QUJD"}},
       {},
       {}},
      {"bad Base64 keeps its data URI and its number goes to the next image",
       {{"a", {{"templateImg", bad_base64}}}, {"b", {{"templateImg", DataUri("png", kPng)}}}},
       {{"a", {{"templateImg", bad_base64}}}, {"b", {{"templateImg", "1.png"}}}},
       {{"1.png", kPng}},
       {}},
      {"other media types stay, MIME subtypes name the file",
       {{"a", {{"templateImg", "data:application/pdf;base64,QUJD"}}}, {"b", {{"templateImg", DataUri("svg+xml", kPng)}}}},
       {{"a", {{"templateImg", "data:application/pdf;base64,QUJD"}}}, {"b", {{"templateImg", "1.svg+xml"}}}},
       {{"1.svg+xml", kPng}},
       {}},
      {"numbers of files already in the folder are skipped",
       {{"templateImg", DataUri("png", kPng)}},
       {{"templateImg", "3.png"}},
       {{"1.png", "first task's image"}, {"2.gif", "another"}, {"3.png", kPng}, {"02.png", "not a number"}},
       {{"1.png", "first task's image"}, {"2.gif", "another"}, {"02.png", "not a number"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    for (const auto& [name, content] : c.existing) WriteFile(folder_ + name, content);
    WriteFile(folder_ + "t.json", c.task.dump());

    // The answer is the compact dump of the expected task, even when nothing in it changed.
    EXPECT_EQ(Transform("t.json"), c.expected.dump());
    EXPECT_EQ(ReadFile(folder_ + "t.json"), c.expected.dump());
    EXPECT_EQ(Images(), c.images);
  }
}

TEST_F(ImageTransform, ASecondTaskFileOfTheFolderKeepsTheFirstOnesImages) {
  WriteFile(folder_ + "first.json", json({{"templateImg", DataUri("png", kPng)}}).dump());
  WriteFile(folder_ + "second.json",
            json({{"templateImg", DataUri("png", kOther)}, {"b", {{"templateBase64", DataUri("jpeg", kJpeg)}}}}).dump());

  EXPECT_EQ(Transform("first.json"), R"({"templateImg":"1.png"})");
  // Numbers continue across task files of the same folder: "first.json" took 1, so "second.json"
  // uses 2 and 3 and overwrites nothing.
  EXPECT_EQ(Transform("second.json"), R"({"b":{"templateBase64":"3.jpeg"},"templateImg":"2.png"})");
  EXPECT_EQ(Images(), (std::map<std::string, std::string>{{"1.png", kPng}, {"2.png", kOther}, {"3.jpeg", kJpeg}}));
}

TEST_F(ImageTransform, FilesThatDoNotParseStayAndAreTheAnswer) {
  // 100000 levels of nested arrays; like the truncated object, it must leave the file as it is and
  // be answered as raw text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {std::string("{\"templateImg\": \"data:image/png;base64,QUJD\""), deep}) {
    WriteFile(folder_ + "broken.json", text);
    EXPECT_EQ(Transform("broken.json"), text);
    EXPECT_EQ(ReadFile(folder_ + "broken.json"), text);
  }
  EXPECT_TRUE(Images().empty());
}

TEST_F(ImageTransform, ATaskFileTheUserMayNotWriteStaysAsItWas) {
  const std::string text = json({{"templateImg", DataUri("png", kPng)}, {"b", 1}}).dump(2);
  const struct {
    const char* name;
    mode_t mode;
    bool through_link;
  } cases[] = {
      {"0444", 0444, false},
      {"0400", 0400, false},
      {"0444 named by a link", 0444, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    WriteFile(folder_ + "ro.json", text);
    ASSERT_EQ(chmod((folder_ + "ro.json").c_str(), c.mode), 0);
    if (c.through_link) std::filesystem::create_symlink("ro.json", folder_ + "link.json");

    // Through a link or directly, a file the user may not write is answered as its original text,
    // and the same text stays on disk.
    EXPECT_EQ(Transform(c.through_link ? "link.json" : "ro.json"), text);
    EXPECT_EQ(ReadFile(folder_ + "ro.json"), text);
    struct stat status {};
    ASSERT_EQ(stat((folder_ + "ro.json").c_str(), &status), 0);
    // Only the permission bits are compared, so the mode must come through unchanged.
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    EXPECT_TRUE(Images().empty());
  }
}

// A quit during a long conversion stops it between images: the task file stays byte for
// byte, the images written so far are removed, and the page, which is going, gets no
// answer (the file is not read back for it).
TEST_F(ImageTransform, AQuitStopsTheConversionAndLeavesTheTaskFileAsItWas) {
  json images = json::array();
  // Appending the index gives each of the 3000 images different bytes, so the conversion takes
  // long enough to be stopped part way.
  for (int i = 0; i < 3000; ++i) images.push_back({{"templateImg", DataUri("png", kPng + std::to_string(i))}});
  const std::string original = json{{"images", images}}.dump(1);
  WriteFile(folder_ + "task.json", original);
  std::stop_source quit;
  router_->context().SetQuitToken(quit.get_token());

  const std::string id = Send("jsonBase64Transform", {{"appID", "app"}, {"version", 1}, {"fileName", "task.json"}});
  // Each image is synced to disk: the first is there long before the last.
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(folder_ + "1.png"); }, 30s));
  quit.request_stop();

  ASSERT_TRUE(FlushMisc());
  // After the flush, no answer arrives within a second; together with the checks below, this shows
  // the conversion was rolled back without reading the file back for the page.
  EXPECT_EQ(AnswerTo(id, 1s), std::nullopt);
  EXPECT_EQ(ReadFile(folder_ + "task.json"), original);
  EXPECT_EQ(Images(), (std::map<std::string, std::string>{}));
}

TEST_F(ImageTransform, MissingFilesAndRefusedNamesAnswerEmptyAndTouchNothing) {
  const auto before = Snapshot(root_);
  // Without a file name nothing is recorded and nothing answered: not even before the
  // answer of a later request.
  const std::string unnamed = Send("jsonBase64Transform", {{"appID", "app"}, {"version", 1}});
  // A file that does not exist answers with an empty string.
  EXPECT_EQ(Transform("missing.json"), "");
  EXPECT_TRUE(AnswersTo(unnamed).empty());

  // Climbing out through the file name or through the application ID answers with an empty string,
  // and the whole root is compared to show that nothing was written.
  EXPECT_EQ(Transform("../../sentinel/task.json"), "");
  EXPECT_EQ(Transform("task.json", "../sentinel"), "");
  EXPECT_EQ(Snapshot(root_), before);
}

}  // namespace
}  // namespace localdata

// The file pickers with a scripted dialog: the package picker's checks on "kThreadMisc"
// with packages built by aapt, and the resource picker's filters, limits and answers.

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Orvane/router/eJSRouteCmd.h"
#include "common/misctools/misctools.h"
#include "tests/apkreader/aapt_fixture.h"
#include "tests/common/xUnzip/zip_writer.h"
#include "tests/support/fake_cef_control.h"
#include "tests/support/fake_file_dialog.h"
#include "tests/support/test_env.h"
#include "tests/support/ui_thread.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::TestDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A file of this size that takes no room on disk.
std::string SparseFile(const std::string& path, std::uint64_t size) {
  // WriteFile makes an empty file and truncate extends it to size bytes without writing them. A
  // 120 MiB or 4 GiB file then costs little disk. EXPECT rather than ASSERT is used because
  // gtest's ASSERT cannot be used in a function that returns a value.
  testsupport::WriteFile(path, "");
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

class Pickers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The misc thread must be running before any command, because Call runs the tasks the handlers
    // post to kThreadMisc and expects that to succeed.
    ASSERT_TRUE(misc_.Start());
    // The fake dialog answers each show with the files scripted by WillPick, and shown() records
    // each display's owner and options for the checks below.
    router_.context().SetFileDialog(dialog_);
  }
  // TearDown runs before the members are destroyed, so the misc thread is stopped while the router
  // and page it may post to still exist.
  void TearDown() override { misc_.Stop(); }

  // Runs the command as the page bridge does and returns the "data" texts of the answers
  // that arrived until the first one (and of any the command still had under way then, so
  // a second would be seen).
  std::vector<std::string> Call(const std::string& name, const std::string& param, const std::string& asyncID) {
    // The fake page keeps every call of the test, so the count taken first limits the answers to
    // those that came from this call.
    const std::size_t before = page_.page_calls().size();
    const auto* handler = router_.FindHandler(name);
    EXPECT_NE(handler, nullptr) << name;
    // With no handler nothing runs, and the pump below waits out its full 20 s before returning an
    // empty list.
    if (handler) (*handler)(PageCall(router_, &page_, asyncID, "frame"), param);
    // The pump's result is not checked: a command that never answers shows up as an empty vector,
    // which Answer reports.
    ui_.PumpUntil([&] { return page_.page_calls().size() > before; }, 20s);
    // After the first answer, the queued misc tasks and then the UI loop are drained, so a second
    // answer still under way also lands in the list.
    EXPECT_TRUE(testsupport::RunPostedTasks(ui::kThreadMisc));
    EXPECT_TRUE(ui_.RunUntilIdle());
    std::vector<std::string> answers;
    const auto calls = page_.page_calls();
    // Only calls made after the count are parsed. Each must echo this asyncID and frame, and carry
    // its "data" as a string, or get<std::string> throws.
    for (std::size_t i = before; i < calls.size(); ++i) {
      const json answer = json::parse(calls[i].json_params);
      EXPECT_EQ(answer["asyncID"], asyncID);
      EXPECT_EQ(calls[i].frame, "frame");
      answers.push_back(answer["data"].get<std::string>());
    }
    return answers;
  }

  // The one answer the command must give, as JSON.
  json Answer(const std::string& name, const std::string& param, const std::string& asyncID) {
    const std::vector<std::string> answers = Call(name, param, asyncID);
    // Zero or several answers record a failure and return JSON null, which differs from every
    // expected answer object in the tables.
    if (answers.size() != 1) {
      ADD_FAILURE() << name << " gave " << answers.size() << " answers";
      return nullptr;
    }
    return json::parse(answers[0]);
  }

  // Builds a real package through the aapt fixture under picks/, creating the folder first.
  std::string Apk(const std::string& name, const testaapt::Identity& identity) {
    const std::string path = TestDir() + "picks/" + name;
    std::filesystem::create_directories(TestDir() + "picks");
    EXPECT_TRUE(testaapt::BuildApk(path, identity));
    return path;
  }

  // The xapk is a zip whose only entry is manifest.json. The cases use both "B.XAPK" and "c.xapk",
  // so the ending's case varies.
  std::string Xapk(const std::string& name, const std::string& manifest) {
    const std::string path = TestDir() + "picks/" + name;
    std::filesystem::create_directories(TestDir() + "picks");
    EXPECT_TRUE(testzip::WriteZip(path, {{"manifest.json", manifest}}));
    return path;
  }

  testsupport::UiThread ui_;
  ui::FrameworkThread misc_{"kThreadMisc", ui::kThreadMisc};
  testsupport::FakeCefControl page_;
  std::shared_ptr<testsupport::FakeFileDialog> dialog_ = std::make_shared<testsupport::FakeFileDialog>();
  eJSRouteCmd router_{TestDir()};
};

TEST_F(Pickers, PackagePickerChecksTheSizeAndReadsThePackage) {
  const std::string good = Apk("good.apk", {"com.orvane.picker", 42, "拾取器"});
  const std::string no_version = Apk("noversion.apk", {"com.orvane.noversion", std::nullopt, "No Version"});
  const std::string xapk = Xapk("B.XAPK", R"({"package_name":"com.orvane.bundle","version_code":"9"})");
  const std::string xapk_no_version = Xapk("c.xapk", R"({"package_name":"com.orvane.bundle"})");
  const std::string big = SparseFile(TestDir() + "picks/big.apk", 120 * kMiB);
  const std::string not_a_package = testsupport::WriteFile(TestDir() + "picks/text.xapk", "not a zip");
  struct Case {
    std::vector<std::string> picked;
    std::string param;
    json answer;
  };
  // Per these expectations: an empty pick answers only {"error":"cancel"}. With no "fileSize" the
  // limit is 0.00 MB, which even good.apk exceeds. A file that does not exist gets the size error
  // with the given 1.00 MB. Text that is not a zip loses both fields. Each lost field adds a
  // comma-led text to "error", and appName stays empty for xapk files.
  const Case cases[] = {
      {{}, R"({"fileSize":1048576})", {{"error", "cancel"}}},
      {{good}, R"({"fileSize":1048576})",
       {{"appName", "拾取器"}, {"filePath", good}, {"packageName", "com.orvane.picker"}, {"packageVersion", "42"}}},
      // The reader stops at the missing attribute: the label stays unread.
      {{no_version}, R"({"fileSize":1048576})",
       {{"appName", ""}, {"error", ",loss versioncode"}, {"filePath", no_version},
        {"packageName", "com.orvane.noversion"}, {"packageVersion", ""}}},
      {{xapk}, R"({"fileSize":1048576})",
       {{"appName", ""}, {"filePath", xapk}, {"packageName", "com.orvane.bundle"}, {"packageVersion", "9"}}},
      {{xapk_no_version}, R"({"fileSize":1048576})",
       {{"appName", ""}, {"error", ",loss versioncode"}, {"filePath", xapk_no_version},
        {"packageName", "com.orvane.bundle"}, {"packageVersion", ""}}},
      {{good}, "{}",
       {{"appName", ""}, {"error", "exceed size limit(0.00)MB"}, {"filePath", good}, {"packageName", ""},
        {"packageVersion", ""}}},
      {{not_a_package}, R"({"fileSize":1048576})",
       {{"appName", ""}, {"error", ",loss packname,loss versioncode"}, {"filePath", not_a_package},
        {"packageName", ""}, {"packageVersion", ""}}},
      {{TestDir() + "picks/gone.apk"}, R"({"fileSize":1048576})",
       {{"appName", ""}, {"error", "exceed size limit(1.00)MB"}, {"filePath", TestDir() + "picks/gone.apk"},
        {"packageName", ""}, {"packageVersion", ""}}},
  };
  // Each case gets its own asyncID, so Call's check that answers echo it ties every answer to its
  // case.
  int id = 0;
  for (const Case& test : cases) {
    dialog_->WillPick(test.picked);
    EXPECT_EQ(Answer("pluginSelect", test.param, "plugin-" + std::to_string(++id)), test.answer) << test.param;
  }
  // Every display, whatever the case, offered the one apk/xapk filter, was owned by the page and
  // allowed a single file.
  for (const auto& shown : dialog_->shown()) {
    EXPECT_EQ(shown.owner, &page_);
    EXPECT_EQ(shown.options.filters, (std::vector<ui::FileFilter>{{"apk,xapk file", "*.apk;*.xapk"}}));
    EXPECT_FALSE(shown.options.multiple);
  }

  // A package over the limit is refused without being read.
  std::filesystem::remove_all(GetTempDirectory() + "qovxml");
  dialog_->WillPick({big});
  // 120 MiB against a limit of 104857600 bytes (100 * kMiB), which the error prints as 100.00.
  EXPECT_EQ(Answer("pluginSelect", R"({"fileSize":104857600})", "plugin-big"),
            json({{"appName", ""}, {"error", "exceed size limit(100.00)MB"}, {"filePath", big},
                  {"packageName", ""}, {"packageVersion", ""}}));
  // The qovxml folder was removed just before, so its absence shows the oversized package was
  // never read.
  EXPECT_FALSE(std::filesystem::exists(GetTempDirectory() + "qovxml"));
}

TEST_F(Pickers, PackagePickerIgnoresARepeatedIdWhileItsPickIsPending) {
  const std::string good = Apk("good.apk", {"com.orvane.picker", 7, "P"});
  // Two picks are scripted, but only one dialog may show; the second pick must stay unused.
  dialog_->WillPick({good});
  dialog_->WillPick({good});
  const auto* handler = router_.FindHandler("pluginSelect");
  ASSERT_NE(handler, nullptr);
  (*handler)(PageCall(router_, &page_, "same", "frame"), R"({"fileSize":1048576})");
  // The first call under "same" is still pending when this one arrives. Its answer comes after
  // Call's count and is the only one collected, so the repeated call added none.
  const std::vector<std::string> answers = Call("pluginSelect", R"({"fileSize":1048576})", "same");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0])["packageVersion"], "7");
  // One display in all: the repeated id neither showed a dialog nor consumed the second scripted
  // pick.
  EXPECT_EQ(dialog_->shown().size(), 1u);
}

TEST_F(Pickers, ResourcePickerListsThePickedFilesOrRefusesThemAll) {
  const std::string small = testsupport::WriteFile(TestDir() + "res/c.txt", "123");
  const std::string also = testsupport::WriteFile(TestDir() + "res/a.png", "1");
  const std::string large = SparseFile(TestDir() + "res/b.bin", 2 * kMiB);
  // Its size cut to 32 bits would be 1 KiB.
  const std::string huge = SparseFile(TestDir() + "res/huge.bin", 4096 * kMiB + 1024);
  // fileName is the base name of the picked path, and filePath is the path itself.
  const auto entry = [](const std::string& name, const std::string& path) {
    return json{{"fileName", name}, {"filePath", path}};
  };
  struct Case {
    std::vector<std::string> picked;
    std::string param;
    json answer;
    bool multiple;
  };
  // An empty pick answers {"list":null}. "multiple" defaults to true unless sent as false. The
  // list keeps the picked order (c, b, a), not a sorted one. The 2 MiB file passes under a 4 MiB
  // limit, but under 1 MiB one oversized file turns the whole answer into an error. Missing and 4
  // GiB files are refused too.
  const Case cases[] = {
      {{}, R"({"fileSize":1048576})", {{"list", nullptr}}, true},
      {{small}, R"({"fileSize":1048576,"multiple":false})", {{"list", {entry("c.txt", small)}}}, false},
      {{small, large, also}, R"({"fileSize":4194304})",
       {{"list", {entry("c.txt", small), entry("b.bin", large), entry("a.png", also)}}}, true},
      {{small, large, also}, R"({"fileSize":1048576})", {{"error", "over limit size"}}, true},
      {{TestDir() + "res/gone.txt"}, R"({"fileSize":1048576})", {{"error", "over limit size"}}, true},
      {{huge}, R"({"fileSize":1048576})", {{"error", "over limit size"}}, true},
  };
  int id = 0;
  for (const Case& test : cases) {
    dialog_->WillPick(test.picked);
    EXPECT_EQ(Answer("resourceSelect", test.param, "res-" + std::to_string(++id)), test.answer) << test.param;
    // shown().back() is the display made by this call, since each call shows exactly one.
    EXPECT_EQ(dialog_->shown().back().options.multiple, test.multiple) << test.param;
    EXPECT_EQ(dialog_->shown().back().owner, &page_);
  }
}

TEST_F(Pickers, ResourcePickerTurnsTheAcceptTextIntoFilters) {
  using Filters = std::vector<ui::FileFilter>;
  // Backslashes alternate description and pattern. A trailing description with no pattern is
  // dropped. An empty field (two backslashes in the raw string) leaves no filters at all, not just
  // a short first pair. A 300-byte pattern is cut to 252 bytes, while the two-character UTF-8
  // description stays whole.
  const std::pair<std::string, Filters> cases[] = {
      {R"(Images\*.png;*.jpg\All\*.*)", {{"Images", "*.png;*.jpg"}, {"All", "*.*"}}},
      {R"(Text\*.txt)", {{"Text", "*.txt"}}},
      {"", {}},
      {R"(Text\*.txt\Orphan)", {{"Text", "*.txt"}}},
      {R"(Text\\*.txt)", {}},
      {"文本\\" + std::string(300, 'x'), {{"文本", std::string(252, 'x')}}},
  };
  int id = 0;
  for (const auto& [accept, filters] : cases) {
    // No pick is scripted here and the answer is ignored; only the options the dialog was shown
    // with are checked.
    Answer("resourceSelect", json{{"accept", accept}}.dump(), "accept-" + std::to_string(++id));
    EXPECT_EQ(dialog_->shown().back().options.filters, filters) << accept;
  }
}

TEST_F(Pickers, FileNamesThatAreNotUtf8StillGiveValidJson) {
  // The lone byte 0xE9 is not valid UTF-8, so this name cannot go into JSON as it is.
  const std::string odd = testsupport::WriteFile(TestDir() + "res/caf\xe9.txt", "x");
  dialog_->WillPick({odd});
  const std::vector<std::string> answers = Call("resourceSelect", R"({"fileSize":10})", "odd");
  ASSERT_EQ(answers.size(), 1u);
  const json answer = json::parse(answers[0]);
  // The invalid byte comes back as EF BF BD, the UTF-8 encoding of the replacement character
  // U+FFFD, and the rest of the name is kept.
  EXPECT_EQ(answer["list"][0]["fileName"], "caf\xef\xbf\xbd.txt");
}

// A locale whose decimal separator is a comma: an installed one, or one made here with
// only that rule (localedef warns about the categories it leaves out).
bool UseCommaDecimalLocale() {
  // Installed locales are tried first; setlocale returns null for one that is absent.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name)) return true;
  }
  const std::string folder = TestDir() + "locales/";
  testsupport::WriteFile(folder + "comma.src",
                         "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
                         "END LC_NUMERIC\n");
  std::string output;
  // -c makes localedef write its output despite the warnings, and ANSI_X3.4-1968 is the ASCII
  // charmap. The output text is not examined; success is judged by setlocale below.
  RunProcessHidden({"/usr/bin/localedef", "-c", "-i", folder + "comma.src", "-f", "ANSI_X3.4-1968", folder + "comma"},
                   folder, output);
  // LOCPATH makes the C library look for the locale named "comma" in this folder.
  setenv("LOCPATH", folder.c_str(), 1);
  // Only LC_NUMERIC is switched to the built locale, which is the one category the source defines.
  return std::setlocale(LC_NUMERIC, "comma") != nullptr;
}

TEST_F(Pickers, SizeLimitTextKeepsItsPointUnderACommaLocale) {
  if (!UseCommaDecimalLocale()) GTEST_SKIP() << "no locale with a decimal comma";
  // Confirms that C number formatting would now write a comma, so a "100.00" in the answer shows
  // the command does not use the locale's separator.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  const std::string big = SparseFile(TestDir() + "picks/big.apk", 120 * kMiB);
  dialog_->WillPick({big});
  const json answer = Answer("pluginSelect", R"({"fileSize":104857600})", "locale");
  // The C locale is restored before the check, so later tests run under it even if the check
  // fails.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(answer["error"], "exceed size limit(100.00)MB");
}

}  // namespace

// A later start's arguments reach the main window unless the program may be quitting: a
// close the page has not answered yet may still become the quit, so the later start is not
// taken then (it waits for this instance to end); once the close has stayed unanswered
// for its bound, the window kept is a window like any other.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Orvane/app/OrvaneApplication.h"
#include "tests/support/ui_thread.h"

namespace {

TEST(Relaunch, AStartIsNotTakenWhileTheWindowsCloseAwaitsThePage) {
  testsupport::UiThread ui_thread;
  OrvaneApplication& application = OrvaneApplication::Instance();
  std::vector<std::vector<std::string>> shown;
  application.SetRelaunchCallback([&](const std::vector<std::string>& arguments) { shown.push_back(arguments); });

  EXPECT_TRUE(application.Relaunch({"first"}));
  application.NoteCloseAsked();
  EXPECT_FALSE(application.Relaunch({"during the close"}));
  std::this_thread::sleep_for(OrvaneApplication::kCloseAnswerBound);
  EXPECT_TRUE(application.Relaunch({"the page kept the window"}));
  EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{"first"}, {"the page kept the window"}}));
  application.SetRelaunchCallback(nullptr);
}

}  // namespace

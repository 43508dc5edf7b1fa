#pragma once
// Shared pieces of the updater tests: a view that records what the dialog shows, an
// install folder of the test's own with stand-in programs, the stand-ins' record, and
// update descriptions and packages.
//
// The stand-ins carry a name unique to the test process in place of the main program's
// name, so ending "the main program" never reaches programs other tests run.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "updater/update_view.h"
#include "updater/updater_places.h"

namespace updatertest {

// Records the state of every named control, starting as the layout does.
class FakeUpdateView : public UpdateView {
 public:
  FakeUpdateView();

  void SetHandlers(ClickHandler on_click, std::function<void()> on_close_request) override;
  void SelectPage(const std::string& tab, const std::string& page) override { pages[tab] = page; }
  void SetText(const std::string& control, const std::string& text) override { texts[control] = text; }
  void SetTextColour(const std::string& control, const std::string& colour) override { colours[control] = colour; }
  void SetVisible(const std::string& control, bool visible) override { this->visible[control] = visible; }
  void SetProgress(const std::string& control, double percent) override { progress[control] = percent; }
  void SetTitle(const std::string& title) override { this->title = title; }
  void SetTopmost(bool topmost) override { topmost_changes.push_back(topmost); }
  void ShowCentred() override { ++shown; }
  void HideContent() override { content_hidden = true; }
  void Destroy() override { destroyed = true; }

  // A click as the window reports it: "closebtn" is a close request.
  void Click(const std::string& button);

  std::map<std::string, std::string> pages;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> colours;
  std::map<std::string, bool> visible;
  std::map<std::string, double> progress;
  std::string title;
  std::vector<bool> topmost_changes;
  int shown = 0;
  bool content_hidden = false;
  bool destroyed = false;

 private:
  ClickHandler on_click_;
  std::function<void()> on_close_request_;
};

// A name no other test process uses, standing for the main program's.
std::string MainProgramStandInName();

// "<TestDir>app/" with the folder "update/" (the updater's) and the settings folder; the
// places of an updater in it, with no parent to end.
UpdaterPlaces MakeInstall();

// Copies the recording stand-in to path (made executable) and returns path.
std::string InstallStandIn(const std::string& path);

using testsupport::ExitedWithZero;
using testsupport::KilledBySigkill;
using testsupport::Spawn;
using testsupport::WaitExit;

// The stand-ins' record file (ORVANE_STANDIN_RECORD, set for this test).
std::string RecordFile();
// Record lines without their time stamps.
std::vector<std::string> RecordLines();
// Waits until a record line equals `line`.
bool WaitForRecord(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A description file (mode 0600) holding the JSON text; its path.
std::string WriteDescription(const std::string& text, const std::string& name = "kst_test.tmp");
// The description the main program would write, for a package at url.
nlohmann::json Description(const std::string& url, int update_type = 2);

// Every regular file below folder with its bytes and mode, keyed by relative path.
std::map<std::string, std::string> Snapshot(const std::string& folder);

}  // namespace updatertest

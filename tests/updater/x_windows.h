#pragma once
// Top-level windows of the X server as a window manager sees them. Kept apart from the
// tests: Xlib's macros clash with other headers.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace updatertest {

// Makes X errors non-fatal for this process: windows of other tests on the same server
// may vanish between listing them and reading their properties.
void IgnoreXErrors();

// A connection to the X server held while it lives. The server resets when its last
// client leaves, and a program connecting just then finds no display; a test that starts
// programs holds one so that cannot happen.
class DisplayHold {
 public:
  DisplayHold();
  ~DisplayHold();
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;

 private:
  void* display_;
};

// Where the top-level window of process `pid` titled `title` lies in the stacking order
// (0 = bottom); nothing when there is no such window (or no display).
std::optional<int> StackingIndexOf(pid_t pid, const std::string& title);

// True when the keyboard focus is in the top-level window of process `pid` titled `title`
// (a program that raises its window and then takes the focus has finished raising it).
bool HasFocus(pid_t pid, const std::string& title);

// A plain window of the test's own, mapped and raised above the others while it lives.
class CoverWindow {
 public:
  CoverWindow();
  ~CoverWindow();
  CoverWindow(const CoverWindow&) = delete;
  CoverWindow& operator=(const CoverWindow&) = delete;

  // Its place in the stacking order; nothing without a display.
  std::optional<int> StackingIndex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace updatertest

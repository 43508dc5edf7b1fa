#pragma once
// The pieces of a browser control that hold no browser, shared by the WebKit control and
// the test double so both follow one rule: the table of native functions the page can
// call, and the URL the main frame shows.
//
// Threads: thread 0, like the controls that hold them.

#include <map>
#include <string>
#include <utility>

#include "toolkit/cef_control.h"
#include "toolkit/thread_check.h"

namespace ui {

// The native functions of one control, by name.
class NativeFunctionTable {
 public:
  // Registers the function under name, replacing an earlier one; false for an empty one.
  bool Register(const std::string& name, CppFunction function);
  // The function registered under name, as a copy (it may register others or be replaced
  // while it runs); empty when none is.
  CppFunction Find(const std::string& name) const;

 private:
  std::map<std::string, CppFunction> functions_;
};

// Runs a page call of a function found in a table: an empty one is answered
// kFunctionNotFound with the error flag.
void RunNativeFunction(const CppFunction& function, const std::string& params, ReportResultFunction reply);

// The URL the main frame shows, as the browser reports its loads: a load's URL counts
// once the load commits, not when it starts, so a page that is only being loaded never
// speaks for the one still shown.
class MainFrameLoad {
 public:
  void Started() {
    UI_REQUIRE_THREAD(kThreadUI);
    committed_ = false;
  }
  void Committed(std::string url) {
    UI_REQUIRE_THREAD(kThreadUI);
    url_ = std::move(url);
    committed_ = true;
  }
  // True when the load that finished got as far as showing a page; a load that failed
  // before that has no end the window could greet.
  bool ShowsLoadedPage() const {
    UI_REQUIRE_THREAD(kThreadUI);
    return committed_;
  }
  // The browser is gone: nothing is shown.
  void Closed() {
    UI_REQUIRE_THREAD(kThreadUI);
    url_.clear();
    committed_ = false;
  }
  const std::string& url() const {
    UI_REQUIRE_THREAD(kThreadUI);
    return url_;
  }

 private:
  std::string url_;
  bool committed_ = false;  // the current load got as far as showing a page
};

}  // namespace ui

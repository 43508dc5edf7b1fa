#pragma once
// One run of the map-markup tool "kivard/dravik": started with the single argument
// "--output-dir=<folder>", its window "通用地图标注工具" searched for up to 20 seconds and
// made a dialog of the window that holds the page's browser, which stays insensitive
// until the tool ends. The tool's exit code is the run's result.
//
// Threads: RunMarkupTool runs on a thread of its own and blocks until the tool ends;
// every change to our window is posted to thread 0 and made there only while the
// browser control lives. A finder belongs to the tool's thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Orvane/router/weak_control.h"

// The title of the tool's main window.
inline constexpr char kMarkupToolWindowTitle[] = "通用地图标注工具";

// Finds the tool's top-level window.
class ToolWindowFinder {
 public:
  virtual ~ToolWindowFinder() = default;
  // The window of process pid with that title (visible, without owner); 0 while none.
  virtual std::uint32_t Find(pid_t pid, const std::string& title) = 0;
};

// Makes the finder for the X11 display of our window; null when windows cannot be
// searched there (not X11, no connection).
using ToolWindowFinderFactory = std::function<std::unique_ptr<ToolWindowFinder>(const std::string& x11_display)>;

// The finder over X11 (nothing for an empty display name, as under Wayland).
std::unique_ptr<ToolWindowFinder> MakeX11ToolWindowFinder(const std::string& x11_display);

// Starts argv[0] with argv[1..] in working_folder as a child of ours that ends with the
// program: its process id, to be reaped with platform::WaitForExit, or -errno.
using StartChildProgram = std::function<pid_t(const std::vector<std::string>& argv, const std::string& working_folder)>;

struct MarkupToolRun {
  std::string tool_path;      // the program
  std::string working_folder;  // its current folder
  std::string output_folder;  // passed as "--output-dir=<folder>"
  WeakControl host;           // the page's browser control; its window owns the tool's window
  std::string x11_display;    // the host window's display, empty when not on X11
  ToolWindowFinderFactory make_finder;
  StartChildProgram start;    // how the tool is started
};

// The output folder as the tool gets it: "\\" read as "/", "." and ".." resolved
// lexically; empty when the text cannot be a path (it holds a NUL).
std::string MarkupOutputFolder(const std::string& page_path);

// Starts the tool, finds its window (up to 20 seconds, or until the tool has ended),
// makes it a dialog of the host window, waits for the tool's end and releases the host
// window. The tool's exit code (-1 when it cannot be read), or 0 when it could not start.
int RunMarkupTool(const MarkupToolRun& run);

#pragma once
// The system's open-file dialog as the program's own code sees it: modal for the
// window that holds a browser control, with a list of filters and single or multiple
// selection. Two implementations: the GTK file chooser (toolkit/gtk/open_file_dialog.h)
// and a scripted fake for tests (tests/support/fake_file_dialog.h).
//
// Threads: PickFiles on thread 0 only. The helpers below are plain functions (any thread).
// Ownership: whoever shows dialogs holds the dialog object; it keeps no window of its own
// between calls.

#include <string>
#include <vector>

namespace ui {

class CefControl;

// One entry of the dialog's filter list: the text shown and its patterns, separated by
// ";" ("*.apk;*.xapk"). Patterns are written as the page writes them: "*" and "?" are
// wildcards, letters match either case, and "*.*" means every file.
struct FileFilter {
  std::string description;
  std::string patterns;
  bool operator==(const FileFilter&) const = default;
};

struct OpenFileOptions {
  std::vector<FileFilter> filters;  // the first entry is selected; none: every file shows
  bool multiple = false;            // several files may be picked at once
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;

  // Shows the dialog, modal for the window holding `owner` (null: no owner window), and
  // returns once it has closed: the full paths of the picked files in the dialog's order,
  // or nothing when the user cancelled or no dialog could be shown. Tasks posted to
  // thread 0 keep running while the dialog is open.
  virtual std::vector<std::string> PickFiles(CefControl* owner, const OpenFileOptions& options) = 0;
};

// The patterns of one filter as case-blind shell patterns (fnmatch): "*.apk;*.XAPK" gives
// "*.[aA][pP][kK]" and "*.[xX][aA][pP][kK]"; "*.*" gives "*"; "[" is matched literally.
// Blanks around each pattern are dropped and empty patterns skipped.
std::vector<std::string> CaseBlindPatterns(const std::string& patterns);

}  // namespace ui

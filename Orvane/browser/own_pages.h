#pragma once
// The program's own pages: the entries of its "ui.pack" archive beside the executable.
// Only they get the page bridge and the page's permissions, and only they (and the
// "elocal" pages they open) may read local files. Another ".pack" on disk still loads as
// a page, as any web page does, but gets none of this.
//
// The archive's path is resolved once, when the value is made; a URL's archive is
// resolved at each check, so every spelling of the own archive's path counts and no other
// file does. Any thread: the value never changes.

#include <string>
#include <string_view>

class OwnPages {
 public:
  explicit OwnPages(const std::string& pack_path);
  // "<executable's folder>ui.pack".
  static OwnPages OfProgram();

  // True for an "xpack" URL whose archive is the own one.
  bool IsOwnPage(std::string_view url) const;

  // A URL of the own pages' origin; empty without an own archive. An "xpack" URL names
  // its archive by path, after an empty host, so every ".pack" page has this one origin.
  std::string OriginUrl() const;

 private:
  std::string pack_;  // resolved when the archive exists, else as given
};

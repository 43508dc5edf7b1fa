/*
 * Checks that CaseBlindPatterns splits a semicolon list of page patterns into shell globs whose
 * letters match either case, then runs those globs through fnmatch to show which names they
 * accept.
 */
#include "toolkit/file_dialog.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

namespace {

TEST(CaseBlindPatternsTest, TurnsThePagesPatternsIntoShellPatterns) {
  struct Case {
    const char* patterns;
    std::vector<std::string> globs;
  };
  const Case cases[] = {
      {"*.apk;*.xapk", {"*.[aA][pP][kK]", "*.[xX][aA][pP][kK]"}},
      {"*.*", {"*"}},
      {" *.PNG ; ;*.j?g;", {"*.[pP][nN][gG]", "*.[jJ]?[gG]"}},
      {"[1].txt", {"[[]1].[tT][xX][tT]"}},
      {"", {}},
  };
  // For example, " *.PNG ; ;*.j?g;" trims spaces, drops empty entries and keeps ? as a wildcard;
  // "*.*" becomes "*"; a literal '[' is escaped as "[[]".
  for (const Case& test : cases) EXPECT_EQ(ui::CaseBlindPatterns(test.patterns), test.globs) << test.patterns;
}

TEST(CaseBlindPatternsTest, MatchesNamesAsThePageMeantThem) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.apk", "B.APK", true},  {"*.apk", "a.apk.txt", false}, {"*.*", "README", true},
      {"*.*", ".hidden", true},  {"[1].txt", "[1].TXT", true},  {"[1].txt", "1.txt", false},
  };
  for (const Case& test : cases) {
    // at(0) throws on an empty result, so each pattern here must give a glob. Flags 0 lets * match
    // a leading dot, as the ".hidden" case needs.
    const std::string glob = ui::CaseBlindPatterns(test.pattern).at(0);
    EXPECT_EQ(fnmatch(glob.c_str(), test.name, 0) == 0, test.matches) << test.pattern << " " << test.name;
  }
}

}  // namespace

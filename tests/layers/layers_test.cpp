// The layers of the source tree (docs/architecture.md, "Layers"): a file includes only
// files of its own layer or of the layers below it. The programs' layer holds three
// folders that stay apart, except that the main program uses the package reader, which is
// part of it. No source includes the tests, benchmarks or build tools.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The layered folders, by layer, lowest first.
const std::map<std::string, int> kLayers = {{"platform", 0}, {"common", 1},    {"toolkit", 2}, {"services", 3},
                                            {"Orvane", 4},   {"apkreader", 4}, {"updater", 4}};
// What a folder of the programs' layer may include of that layer besides itself.
const std::map<std::string, std::set<std::string>> kSiblingsUsed = {{"Orvane", {"apkreader"}}};
// Folders free to include anything, which no layered file may include.
const std::set<std::string> kFreeFolders = {"tests", "bench", "tools"};

bool IsSource(const fs::path& path) {
  static const std::set<std::string> kExtensions = {".h", ".hpp", ".inc", ".c", ".cc", ".cpp"};
  return kExtensions.contains(path.extension().string());
}

// The top folder of a path relative to the root.
std::string TopFolder(const fs::path& relative) { return relative.empty() ? "" : relative.begin()->string(); }

// The top folder the include names: its first component when that is a folder of the
// tree, else the folder of the file it names relative to the including file; empty for
// headers from outside the tree.
std::string IncludedFolder(const fs::path& root, const fs::path& file, const std::string& include) {
  const std::string first = TopFolder(fs::path(include));
  if (kLayers.contains(first) || kFreeFolders.contains(first)) return first;
  const fs::path beside = (file.parent_path() / include).lexically_normal();
  std::error_code ignored;
  if (!fs::exists(beside, ignored)) return "";
  const fs::path relative = beside.lexically_relative(root);
  return relative.empty() || *relative.begin() == ".." ? "" : TopFolder(relative);
}

bool MayInclude(const std::string& from, const std::string& to) {
  if (kFreeFolders.contains(to)) return false;
  if (!kLayers.contains(to) || to == from) return true;
  if (kLayers.at(to) < kLayers.at(from)) return true;
  const auto siblings = kSiblingsUsed.find(from);
  return siblings != kSiblingsUsed.end() && siblings->second.contains(to);
}

// Every include of a layered file that reaches above its layer, as
// "<file>:<line>: <include> (<its folder> is not below <the file's folder>)".
std::vector<std::string> LayerViolations(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  std::vector<std::string> violations;
  for (const auto& [folder, layer] : kLayers) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, kInclude)) continue;
        const std::string to = IncludedFolder(root, entry.path(), match[1]);
        if (MayInclude(folder, to)) continue;
        violations.push_back(entry.path().lexically_relative(root).string() + ":" + std::to_string(number) + ": " +
                             match[1].str() + " (" + to + " is not below " + folder + ")");
      }
    }
  }
  return violations;
}

TEST(Layers, NoFileIncludesALayerAboveItsOwn) {
  ASSERT_TRUE(fs::is_directory(fs::path(SOURCE_ROOT) / "platform")) << SOURCE_ROOT;
  for (const std::string& violation : LayerViolations(SOURCE_ROOT)) ADD_FAILURE() << violation;
}

TEST(Layers, IncludesAboveTheirLayerAreFound) {
  const struct {
    const char* file;
    const char* line;
    bool refused;
  } cases[] = {
      {"platform/ports.cpp", R"(#include "Orvane/router/eJSRouteCmd.h")", true},
      {"platform/ports.cpp", R"(  #  include <common/text/json_text.h>)", true},
      {"common/text/a.h", R"(#include "toolkit/thread.h")", true},
      {"toolkit/gtk/b.cpp", R"(#include "services/eWebRequest/eWebRequest.h")", true},
      {"services/c.cpp", R"(#include "../Orvane/router/command_table.h")", true},
      {"updater/d.cpp", R"(#include "Orvane/router/client_info.h")", true},
      {"updater/d.cpp", R"(#include "apkreader/apk_info.h")", true},
      {"apkreader/e.cpp", R"(#include "Orvane/router/client_info.h")", true},
      {"Orvane/f.cpp", R"(#include "tests/support/test_env.h")", true},
      {"Orvane/f.cpp", R"(#include "apkreader/apk_info.h")", false},
      {"Orvane/f.cpp", R"(#include "platform/spawn.h")", false},
      {"toolkit/gtk/b.cpp", R"(#include "common/text/json_text.h")", false},
      {"common/text/a.h", R"(#include "text_helpers.h")", false},
      {"common/text/a.h", R"(#include <string>)", false},
      {"platform/ports.cpp", R"(// #include "Orvane/router/eJSRouteCmd.h")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    const fs::path root = testsupport::TestDir() + "tree";
    fs::remove_all(root);
    for (const char* header : {"Orvane/router/command_table.h", "common/text/text_helpers.h"}) {
      testsupport::WriteFile((root / header).string(), "");
    }
    testsupport::WriteFile((root / c.file).string(), std::string("// a unit\n") + c.line + "\n");
    const std::vector<std::string> found = LayerViolations(root);
    if (c.refused) {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].rfind(std::string(c.file) + ":2: ", 0), 0u) << found[0];
    } else {
      EXPECT_TRUE(found.empty()) << found.front();
    }
  }
}

}  // namespace

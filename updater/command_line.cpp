#include "updater/command_line.h"

#include "common/text/utf8.h"

namespace {

constexpr std::string_view kParmOption = "--parm=";
constexpr std::size_t kShortestUsableParm = 4;  // characters

}  // namespace

std::string ParmValue(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  const std::size_t at = line.find(kParmOption);
  return at == std::string::npos ? std::string() : line.substr(at + kParmOption.size());
}

bool IsUsableParm(std::string_view value) {
  // Characters count as UTF-16 code units, as everywhere in the settings and paths.
  return Utf8ToUtf16(value).size() >= kShortestUsableParm;
}

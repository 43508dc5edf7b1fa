// Argument vectors of the three 7-Zip commands.

#include "Orvane/packing/seven_zip.h"

#include <utility>

#include "common/misctools/misctools.h"

namespace {

// Switches of every packing command: zip format, exact archive name, no wildcards,
// UTF-8 list files and console, no progress lines, yes to every question.
const std::vector<std::string> kPackSwitches = {"-tzip", "-sae", "-spd", "-scsUTF-8", "-sccUTF-8", "-bd", "-y"};

std::vector<std::string> PackArguments() {
  std::vector<std::string> arguments = {"a"};
  arguments.insert(arguments.end(), kPackSwitches.begin(), kPackSwitches.end());
  return arguments;
}

}  // namespace

SevenZip::SevenZip(std::string program, std::string working_folder, std::stop_token stop)
    : program_(std::move(program)), working_folder_(std::move(working_folder)), stop_(std::move(stop)) {}

int SevenZip::PackList(const std::string& archive, const std::string& list_file, std::string& output) const {
  std::vector<std::string> arguments = PackArguments();
  // No "--" here: it would make "@" literal. Both paths are absolute, so neither can be
  // read as a switch.
  arguments.push_back(archive);
  arguments.push_back("@" + list_file);
  return Run(std::move(arguments), output);
}

int SevenZip::Pack(const std::string& archive, const std::vector<std::string>& paths, std::string& output) const {
  std::vector<std::string> arguments = PackArguments();
  arguments.push_back("--");
  arguments.push_back(archive);
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  return Run(std::move(arguments), output);
}

int SevenZip::Unpack(const std::string& archive, const std::string& destination, std::string& output) const {
  return Run({"x", "-aoa", "-o" + destination, "-spd", "-sccUTF-8", "-bd", "-y", "--", archive}, output);
}

int SevenZip::Run(std::vector<std::string> arguments, std::string& output) const {
  arguments.insert(arguments.begin(), program_);
  return RunProcessHidden(arguments, working_folder_, output, stop_);
}

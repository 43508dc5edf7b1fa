// Argument vectors of the three 7-Zip commands.

#include "Orvane/packing/seven_zip.h"

#include <system_error>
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

SevenZipListRun::SevenZipListRun(std::string program, std::string working_folder, const std::stop_token& stop,
                                 std::string archive, std::string list_file)
    : forward_(stop, RequestStop{&stop_}) {
  try {
    thread_ = std::thread([this, program = std::move(program), working_folder = std::move(working_folder),
                           archive = std::move(archive), list_file = std::move(list_file)] {
      code_ = SevenZip(program, working_folder, stop_.get_token()).PackList(archive, list_file, output_);
    });
  } catch (const std::system_error&) {
    // Not started: the caller runs 7-Zip itself.
  }
}

SevenZipListRun::~SevenZipListRun() {
  if (!thread_.joinable()) return;
  stop_.request_stop();
  thread_.join();
}

int SevenZipListRun::Wait(std::string& output) {
  if (thread_.joinable()) thread_.join();
  output += output_;
  return code_;
}

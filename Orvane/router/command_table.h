#pragma once
// The router's table of page commands: each command family adds its own commands
// (commands/command_families.h) with handlers that take the call's record and its
// parameter text. Which commands there are, and which family adds each, is the list of
// commands/page_commands.h: a family's file that adds another name does not compile.
//
// Threads: filled while the router is built; handlers run on the UI thread (0) only,
// which the table checks for every handler it is given.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "Orvane/router/ResponseHandle.h"
#include "Orvane/router/commands/page_commands.h"
#include "Orvane/router/page_call.h"

class CommandContext;

// Handler of a page command: the call's record and its parameter text (a JSON text).
using CommandHandler = std::function<void(const PageCall& call, const std::string& param)>;

// A page command as a family registers it: its name, checked against the list while the
// family's file compiles.
class ListedCommand {
 public:
  // The name must be listed, for the family of the file that names it.
  consteval ListedCommand(const char* name, std::source_location place = std::source_location::current())
      : command_(&Find(name)) {
    if (!IsFamilyFile(place.file_name(), command_->family)) {
      throw "a page command is registered by the family kPageCommands names for it";
    }
  }
  // An entry of kPageCommands itself, for a family that registers from the list.
  constexpr explicit ListedCommand(const PageCommand& listed) : command_(&listed) {}

  const PageCommand& command() const { return *command_; }

 private:
  static consteval const PageCommand& Find(std::string_view name) {
    for (const PageCommand& command : kPageCommands) {
      if (command.name == name) return command;
    }
    throw "every page command is listed in kPageCommands (commands/page_commands.h)";
  }
  // True when file is ".../commands/<family>.cpp".
  static consteval bool IsFamilyFile(std::string_view file, std::string_view family) {
    constexpr std::string_view kFolder = "commands/";
    constexpr std::string_view kExtension = ".cpp";
    if (!file.ends_with(kExtension)) return false;
    file.remove_suffix(kExtension.size());
    if (!file.ends_with(family)) return false;
    file.remove_suffix(family.size());
    return file.ends_with(kFolder);
  }

  const PageCommand* command_;
};

class CommandTable : public ResponseHandle_0x<CommandHandler> {
 public:
  // A handler of a command family, reading its services from the context.
  using FamilyHandler = void (*)(CommandContext& context, const PageCall& call, const std::string& param);

  // Adds the command unless its name is taken; the handler runs on the UI thread only.
  void AddCommand(ListedCommand listed, CommandContext& context, FamilyHandler handler);
};

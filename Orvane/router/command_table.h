#pragma once
// The router's table of page commands: each command family adds its own commands
// (commands/command_families.h) with handlers that take the call's record and its
// parameter text.
//
// Threads: filled while the router is built; handlers run on the UI thread (0) only,
// which the table checks for every handler it is given.

#include <functional>
#include <string>

#include "Orvane/router/ResponseHandle.h"
#include "Orvane/router/page_call.h"

class CommandContext;

// Handler of a page command: the call's record and its parameter text (a JSON text).
using CommandHandler = std::function<void(const PageCall& call, const std::string& param)>;

class CommandTable : public ResponseHandle_0x<CommandHandler> {
 public:
  // A handler of a command family, reading its services from the context.
  using FamilyHandler = void (*)(CommandContext& context, const PageCall& call, const std::string& param);

  // Adds the command unless its name is taken; the handler runs on the UI thread only.
  void AddCommand(const std::string& name, CommandHandler handler);
  void AddCommand(const std::string& name, CommandContext& context, FamilyHandler handler);
};

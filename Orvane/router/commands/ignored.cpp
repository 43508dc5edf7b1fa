// Page commands the client accepts and ignores: their calls are neither read nor recorded
// nor answered. They are the commands kPageCommands lists for this family.

#include <string>

#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"
#include "Orvane/router/commands/page_commands.h"

namespace {

void Rsp_ignored(CommandContext&, const PageCall&, const std::string&) {}

}  // namespace

void RegisterIgnoredCommands(CommandTable& table, CommandContext& context) {
  for (const PageCommand& command : kPageCommands) {
    if (command.family == "ignored") table.AddCommand(ListedCommand(command), context, Rsp_ignored);
  }
}

// Page commands the client accepts and ignores: their calls are neither read nor recorded
// nor answered.

#include <string>

#include "Orvane/router/command_table.h"
#include "Orvane/router/commands/command_families.h"

namespace {

void Rsp_ignored(CommandContext&, const PageCall&, const std::string&) {}

}  // namespace

void RegisterIgnoredCommands(CommandTable& table, CommandContext& context) {
  for (const char* name : {"addBaseParameter", "thirdlogin", "upDevices", "getCountryCode", "tokenError",
                           "payDeviceOrderID"}) {
    table.AddCommand(name, context, Rsp_ignored);
  }
}

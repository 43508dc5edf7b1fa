/*
 * Wraps each family handler so that it receives the shared context and checks that it runs on the
 * UI thread.
 */
#include "Orvane/router/command_table.h"

#include "toolkit/thread_check.h"

void CommandTable::AddCommand(ListedCommand listed, CommandContext& context, FamilyHandler handler) {
  AddHandler(std::string(listed.command().name),
             [&context, handler](const PageCall& call, const std::string& param) {
               UI_REQUIRE_THREAD(ui::kThreadUI);
               handler(context, call, param);
             });
}

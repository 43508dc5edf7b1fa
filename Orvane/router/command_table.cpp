#include "Orvane/router/command_table.h"

#include <utility>

#include "toolkit/thread_check.h"

void CommandTable::AddCommand(const std::string& name, CommandHandler handler) {
  AddHandler(name, [handler = std::move(handler)](const PageCall& call, const std::string& param) {
    UI_REQUIRE_THREAD(ui::kThreadUI);
    handler(call, param);
  });
}

void CommandTable::AddCommand(const std::string& name, CommandContext& context, FamilyHandler handler) {
  AddCommand(name, [&context, handler](const PageCall& call, const std::string& param) {
    handler(context, call, param);
  });
}

/*
 * Keeps the table of native functions that pages may call, by name, and runs a found function with
 * the page's parameters and its reply. Register refuses an empty function and replaces an earlier
 * one of the same name.
 */
#include "toolkit/native_functions.h"

#include "toolkit/thread_check.h"

namespace ui {

bool NativeFunctionTable::Register(const std::string& name, CppFunction function) {
  UI_REQUIRE_THREAD(kThreadUI);
  if (!function) return false;
  functions_[name] = std::move(function);
  return true;
}

CppFunction NativeFunctionTable::Find(const std::string& name) const {
  UI_REQUIRE_THREAD(kThreadUI);
  const auto it = functions_.find(name);
  return it == functions_.end() ? CppFunction() : it->second;
}

void RunNativeFunction(const CppFunction& function, const std::string& params, ReportResultFunction reply) {
  UI_REQUIRE_THREAD(kThreadUI);
  // An empty function means the name was not found; the reply carries the error flag.
  if (!function) {
    reply(true, CefControl::kFunctionNotFound);
    return;
  }
  function(params, std::move(reply));
}

}  // namespace ui

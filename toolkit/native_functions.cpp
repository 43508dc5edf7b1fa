#include "toolkit/native_functions.h"

namespace ui {

bool NativeFunctionTable::Register(const std::string& name, CppFunction function) {
  if (!function) return false;
  functions_[name] = std::move(function);
  return true;
}

CppFunction NativeFunctionTable::Find(const std::string& name) const {
  const auto it = functions_.find(name);
  return it == functions_.end() ? CppFunction() : it->second;
}

void RunNativeFunction(const CppFunction& function, const std::string& params, ReportResultFunction reply) {
  if (!function) {
    reply(true, CefControl::kFunctionNotFound);
    return;
  }
  function(params, std::move(reply));
}

}  // namespace ui

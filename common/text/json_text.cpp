/*
 * Writes JSON through nlohmann's dump in the program's single output form.
 */
#include "common/text/json_text.h"

std::string DumpJsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

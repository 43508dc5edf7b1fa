#pragma once
// The one form of every JSON text the program writes: compact, object keys in
// ascending byte order, non-ASCII characters as UTF-8 bytes. Bytes that are not
// UTF-8 become U+FFFD instead of failing, so writing never throws.

#include <string>

#include <nlohmann/json.hpp>

std::string DumpJsonText(const nlohmann::json& value);

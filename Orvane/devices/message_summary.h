#pragma once
// What a log line may tell about a device message without showing its payload.

#include <string_view>

// The integer "cmdType" at the top level of a JSON object text; 0 when the text is not
// such an object or has none. Reading stops as soon as the key's value is seen.
int MessageCmdType(std::string_view text);

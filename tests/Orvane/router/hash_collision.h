#pragma once
// Two different texts whose 32-bit HashKey values are equal, found by a birthday
// search (a few hundred thousand hashes).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/text/hash_text.h"

inline std::pair<std::string, std::string> FindHashKeyCollision(const std::string& prefix) {
  std::unordered_map<std::int32_t, std::string> seen;
  for (int n = 0; n < (1 << 23); ++n) {
    std::string text = prefix + std::to_string(n);
    auto [it, inserted] = seen.emplace(HashKey(text), text);
    if (!inserted) return {it->second, text};
  }
  return {};
}

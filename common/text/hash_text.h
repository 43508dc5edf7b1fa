#pragma once
// Text hashes used as in-process keys (command table, queued answers, device ids).
// The values come from boost's string hash and never leave the process.

#include <cstdint>
#include <string>

#include <boost/container_hash/hash.hpp>

inline std::uint64_t HashText(const std::string& text) {
  return static_cast<std::uint64_t>(boost::hash<std::string>{}(text));
}

// The low 32 bits of HashText as a signed number.
inline std::int32_t HashKey(const std::string& text) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(HashText(text)));
}

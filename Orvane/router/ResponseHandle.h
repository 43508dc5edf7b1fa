#pragma once
// The page command table: command names mapped to their handlers. Keys are the
// names' 32-bit hashes; entries also keep the name, so two names with the same
// hash never reach each other's handler.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/text/hash_text.h"

template <typename Handler>
class ResponseHandle_0x {
 public:
  virtual ~ResponseHandle_0x() = default;

  // Adds the handler under `name` unless the name is already registered (the first stays).
  void AddHandler(const std::string& name, Handler handler) {
    const std::int32_t key = HashKey(name);
    auto [first, last] = table_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second.name == name) return;
    }
    table_.emplace(key, Entry{name, std::move(handler)});
  }

  // The handler registered under exactly this name, or null.
  const Handler* FindHandler(const std::string& name) const {
    auto [first, last] = table_.equal_range(HashKey(name));
    for (auto it = first; it != last; ++it) {
      if (it->second.name == name) return &it->second.handler;
    }
    return nullptr;
  }

  std::size_t HandlerCount() const { return table_.size(); }

 private:
  struct Entry {
    std::string name;
    Handler handler;
  };
  std::multimap<std::int32_t, Entry> table_;
};

#pragma once
// Device peers on ports that a file link may use: the manager takes a file port only
// when it is above 0 as a signed 16-bit number, and the system picks its ephemeral ports
// above 32767.

#include <cstdint>
#include <random>

#include "tests/support/peer/device_peer.h"

namespace devices_test {

inline bool ListenOnFilePort(testpeer::DevicePeer& peer) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (peer.Listen(static_cast<std::uint16_t>(ports(random)))) return true;
  }
  return false;
}

}  // namespace devices_test

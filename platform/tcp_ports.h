#pragma once
// Which local TCP ports have a listening socket, read from the kernel's connection
// tables (/proc/net/tcp for IPv4, /proc/net/tcp6 for IPv6).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TcpTableSource {
  std::vector<std::string> tables = {"/proc/net/tcp", "/proc/net/tcp6"};
};

// True when a row of the table text (the /proc/net/tcp format) is in the listening
// state (0A) on the local port, whatever its local address.
bool TcpTableHasListener(std::string_view table_text, std::uint16_t port);

// True when any readable table has a listener on the port; nothing when no table can
// be read at all (a missing IPv6 table alone is no failure).
std::optional<bool> IsTcpPortListening(std::uint16_t port, const TcpTableSource& source = {});

}  // namespace platform

/*
 * Answers whether a local TCP port has a listening socket by reading the kernel's connection
 * tables as text. IsTcpPortListening reads each table named by the source whole and passes it to
 * TcpTableHasListener. That function skips the first line and tests every later row with
 * RowListensOn, which uses NextField and ParseHex to pull the local port and the state out of the
 * row as hexadecimal. The first listening row found ends the search across all tables.
 */
#include "platform/tcp_ports.h"

#include <charconv>

#include "platform/read_file.h"

namespace platform {
namespace {

// Large hosts can have many thousand sockets; the tables are read whole.
constexpr std::size_t kMaxTableSize = 64u << 20;

// The next blank-separated field of the line, advancing `rest` past it.
std::string_view NextField(std::string_view& rest) {
  // Runs of spaces count as one separator, and the leading spaces of a row are skipped. A rest
  // holding only spaces yields an empty field and an empty rest.
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  // With no later space the field runs to the end of the row, so rest becomes empty and any
  // further call returns an empty field.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

bool ParseHex(std::string_view text, unsigned& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole field must be hex digits: an empty field, or one with trailing characters such as
  // "1F9Z", fails instead of giving a partial value.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Row: "sl: local_address remote_address st ...", the local address "HEXADDR:HEXPORT".
bool RowListensOn(std::string_view row, std::uint16_t port) {
  NextField(row);  // "sl:"
  const std::string_view local = NextField(row);
  NextField(row);  // remote address
  const std::string_view state = NextField(row);
  // The port is the text after the last colon; for "0100007F:1F90" it is 1F90, which is 8080.
  const std::size_t colon = local.rfind(':');
  unsigned local_port = 0, state_value = 0;
  if (colon == std::string_view::npos || !ParseHex(local.substr(colon + 1), local_port) ||
      !ParseHex(state, state_value)) {
    return false;
  }
  constexpr unsigned kListen = 0x0A;
  // A parsed port above 65535 never equals the 16-bit port, so such a row does not match.
  return state_value == kListen && local_port == port;
}

}  // namespace

bool TcpTableHasListener(std::string_view table_text, std::uint16_t port) {
  // The first line of a table holds column titles, not a socket.
  bool header = true;
  while (!table_text.empty()) {
    const std::size_t end = table_text.find('\n');
    const std::string_view row = table_text.substr(0, end);
    // A last row without a closing newline is still examined.
    table_text.remove_prefix(end == std::string_view::npos ? table_text.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    if (RowListensOn(row, port)) return true;
  }
  return false;
}

std::optional<bool> IsTcpPortListening(std::uint16_t port, const TcpTableSource& source) {
  bool any_read = false;
  for (const std::string& table : source.tables) {
    const FileContent text = ReadRegularFile(table, kMaxTableSize);
    // An unreadable table is skipped, so a missing tcp6 alone changes nothing; the answer is
    // unknown only when no table could be read.
    if (!text) continue;
    any_read = true;
    if (TcpTableHasListener(text.bytes, port)) return true;
  }
  if (!any_read) return std::nullopt;
  return false;
}

}  // namespace platform

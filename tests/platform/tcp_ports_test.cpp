/*
 * Tests the listening-port probe in two layers: TcpTableHasListener on table text held in memory,
 * and IsTcpPortListening on table files and on the live system. The fixture rows give local and
 * remote address:port in hex plus a hex state, so port 10106 appears as 277A. The live test opens
 * real loopback listeners of both families and checks the probe while they are open and after they
 * close.
 */
#include "platform/tcp_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/test_env.h"

using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// Three rows on ports 277A, 277B and 277C in states 0A, 01 and 06, below a header line that is
// never a connection.
constexpr char kIpv4Table[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:277A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 00000000:277B 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0100007F:277C 00000000:0000 06 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";

// One IPv6 row, with its 32-hex-digit address in the same address:port form as the IPv4 rows.
constexpr char kIpv6Table[] =
    "  sl  local_address                         remote_address                        st tx_queue\n"
    "   0: 00000000000000000000000001000000:277D 00000000000000000000000000000000:0000 0A 00000000:0\n";

TEST(TcpTableHasListener, OnlyListeningRowsOnThePortCount) {
  struct Case {
    const char* table;
    std::uint16_t port;
    bool listening;
  };
  // Only a row whose local port matches and whose state is 0A counts; empty text, a lone header
  // and a malformed row all give false.
  const Case cases[] = {
      {kIpv4Table, 10106, true},   // 0x277A, LISTEN
      {kIpv4Table, 10107, false},  // established only
      {kIpv4Table, 10108, false},  // TIME_WAIT
      {kIpv4Table, 10109, false},  // not in the table
      {kIpv6Table, 10109, true},   // 0x277D on ::1
      {"", 10106, false},
      {"header only\n", 10106, false},
      {"header\n   0: garbage\n", 10106, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::TcpTableHasListener(c.table, c.port), c.listening) << c.port << " in\n" << c.table;
  }
  // The header row is never read as a connection, even when it looks like one.
  EXPECT_FALSE(platform::TcpTableHasListener("   0: 0100007F:277A 00000000:0000 0A\n", 10106));
}

TEST(IsTcpPortListening, ReadsEveryTableAndFailsOnlyWhenNoneIsReadable) {
  platform::TcpTableSource source;
  // One readable table and one missing file: the missing one is passed over rather than failing
  // the lookup.
  source.tables = {WriteFile(TestDir() + "tcp", kIpv4Table), TestDir() + "missing-tcp6"};
  EXPECT_EQ(platform::IsTcpPortListening(10106, source), std::optional<bool>(true));
  EXPECT_EQ(platform::IsTcpPortListening(10109, source), std::optional<bool>(false));

  // 10109 listens only in the IPv6 table, so the answer turns true once that table is added.
  source.tables.push_back(WriteFile(TestDir() + "tcp6", kIpv6Table));
  EXPECT_EQ(platform::IsTcpPortListening(10109, source), std::optional<bool>(true));

  // With no table readable the result is nullopt, which differs from a definite false.
  source.tables = {TestDir() + "missing-tcp", TestDir() + "missing-tcp6"};
  EXPECT_EQ(platform::IsTcpPortListening(10106, source), std::nullopt);
}

// A socket of the given family listening on an ephemeral loopback port.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so bind picks a free port, read back with
  // getsockname; if socket, bind or listen fails, port_ stays 0.
  explicit Listener(int family) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address {};
    socklen_t size;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 1) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() { Close(); }
  // fd_ is reset to -1, so the destructor after an explicit Close closes nothing again.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(IsTcpPortListening, SeesRealListenersOfBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    // A port of 0 for IPv6 is taken as a host without IPv6 loopback, and the rest is skipped.
    if (listener.port() == 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_NE(listener.port(), 0);
    EXPECT_EQ(platform::IsTcpPortListening(listener.port()), std::optional<bool>(true)) << family;
    // port() still holds the old number after Close, so the same port is checked for no longer
    // listening.
    listener.Close();
    EXPECT_EQ(platform::IsTcpPortListening(listener.port()), std::optional<bool>(false)) << family;
  }
}

}  // namespace

// The annotation server's port search over connection tables of the test's own, and its
// start through a stand-in script.

#include "Orvane/app/annotation_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Orvane/router/client_info.h"
#include "tests/support/test_env.h"

using testsupport::TestDir;
using testsupport::WriteFile;

namespace {

// A /proc/net/tcp style table with a listening row for each port.
std::string ListeningTable(const std::vector<unsigned>& ports, const char* address = "0100007F") {
  // The port is written as four uppercase hex digits after the address, so 10186 becomes "27CA".
  std::string table = "  sl  local_address rem_address   st\n";
  for (unsigned port : ports) {
    char row[128];
    std::snprintf(row, sizeof row, "   0: %s:%04X 00000000:0000 0A 00000000:00000000 00:00000000\n", address, port);
    table += row;
  }
  return table;
}

platform::TcpTableSource Tables(const std::string& ipv4, const std::string& ipv6) {
  platform::TcpTableSource source;
  source.tables = {WriteFile(TestDir() + "tcp", ipv4), WriteFile(TestDir() + "tcp6", ipv6)};
  return source;
}

TEST(SettleOstrelvanPort, SkipsPortsListenedOnInEitherTable) {
  struct Case {
    const char* name;
    std::string ipv4;
    std::string ipv6;
    std::uint16_t port;
  };
  std::vector<unsigned> many;
  // Lists 114 ports from 10186 up, far more than the search will try.
  for (unsigned port = 10186; port < 10300; ++port) many.push_back(port);
  const std::string all_taken = ListeningTable(many);
  // The expected ports show that the search takes the first port free in both tables. With every
  // port taken, it stops after 32 steps at 10186 + 32 = 10218, though that port is listed.
  const Case cases[] = {
      {"nothing listens", ListeningTable({}), ListeningTable({}), 10186},
      {"two IPv4 listeners", ListeningTable({10186, 10187}), ListeningTable({}), 10188},
      {"one of each family", ListeningTable({10186}),
       ListeningTable({10187}, "00000000000000000000000001000000"), 10188},
      {"a gap stops the search", ListeningTable({10186, 10188}), ListeningTable({}), 10187},
      {"32 steps at most", all_taken, ListeningTable({}), 10218},
  };
  for (const Case& c : cases) {
    // Reset for each case, since each call stores its result here, as the last check reads.
    OstrelvanPort = 10186;
    EXPECT_EQ(SettleOstrelvanPort(Tables(c.ipv4, c.ipv6)), c.port) << c.name;
    EXPECT_EQ(OstrelvanPort.load(), c.port) << c.name;
  }
}

TEST(SettleOstrelvanPort, UnreadableTablesEndTheSearch) {
  OstrelvanPort = 10186;
  platform::TcpTableSource none;
  none.tables = {TestDir() + "missing", TestDir() + "missing6"};
  // With neither table readable, the search ends at once on the start value, 10186.
  EXPECT_EQ(SettleOstrelvanPort(none), 10186);
}

class StartOstrelvanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = TestDir() + "app/";
    record_ = TestDir() + "record.txt";
    OstrelvanPort = 10186;
  }
  void InstallServer(const std::string& body) {
    const std::string script = WriteFile(app_ + "ostrelvan", "#!/bin/sh\n" + body);
    chmod(script.c_str(), 0700);
  }
  std::string app_;
  std::string record_;
};

TEST_F(StartOstrelvanTest, RunsTheServerBesideTheExecutableWithThePortAndWaitsForIt) {
  // Nobody reads the server's output: it goes to /dev/null.
  InstallServer("echo \"$0 $* in $PWD to $(readlink /proc/$$/fd/1)\" > '" + record_ + "'\nexit 3\n");
  // The record is read right after this call, so the call has to wait for the script to end. The
  // script's exit code 3 still leaves port 10188 stored.
  StartOstrelvan(app_, Tables(ListeningTable({10186, 10187}), ListeningTable({})));
  EXPECT_EQ(testsupport::ReadFile(record_), app_ + "ostrelvan --port 10188 in " + TestDir() + "app to /dev/null\n");
  EXPECT_EQ(OstrelvanPort.load(), 10188);
}

TEST_F(StartOstrelvanTest, AMissingServerEndsTheThreadAndKeepsThePort) {
  // No script is installed, yet the port is settled and stored.
  StartOstrelvan(app_, Tables(ListeningTable({10186}), ListeningTable({})));
  EXPECT_EQ(OstrelvanPort.load(), 10187);
}

}  // namespace

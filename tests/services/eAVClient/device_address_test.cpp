/*
 * Tests the device address parser, which takes only strict dotted-quad IPv4 unicast hosts with a
 * nonzero port, and the check that tells a TCP socket connected to its own address from one
 * connected to a peer.
 */
#include "services/eAVClient/device_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(DeviceAddressTest, TakesDottedIPv4UnicastAddresses) {
  sockaddr_in address{};
  ASSERT_TRUE(devlink::ParseDeviceAddress("192.168.1.20", 8080, address));
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), 8080);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0xC0A80114u);
  // Ports above 32767 arrive as negative shorts.
  ASSERT_TRUE(devlink::ParseDeviceAddress("127.0.0.1", static_cast<short>(40000), address));
  EXPECT_EQ(ntohs(address.sin_port), 40000);
  // The lowest and highest addresses of the accepted range.
  EXPECT_TRUE(devlink::ParseDeviceAddress("1.0.0.0", 1, address));
  EXPECT_TRUE(devlink::ParseDeviceAddress("223.255.255.254", 1, address));
}

TEST(DeviceAddressTest, RefusesEverythingElse) {
  // Refused: names, shortened, hex or zero-padded forms, out-of-range or extra parts, surrounding
  // spaces, IPv6, empty text, the 0.x.x.x block, and 224 and above, which covers multicast and
  // broadcast.
  const char* hosts[] = {"localhost", "127.1", "0x7f.0.0.1", "127.0.0.01", "1.2.3.256", "1.2.3.4.5",
                         " 127.0.0.1", "127.0.0.1 ", "::1", "", "0.0.0.0", "0.1.2.3",
                         "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255"};
  sockaddr_in address{};
  for (const char* host : hosts) EXPECT_FALSE(devlink::ParseDeviceAddress(host, 80, address)) << host;
  EXPECT_FALSE(devlink::ParseDeviceAddress(nullptr, 80, address));
  EXPECT_FALSE(devlink::ParseDeviceAddress("127.0.0.1", 0, address));
}

}  // namespace

namespace {

// Binds to loopback with port 0 so the kernel picks one, then getsockname writes the chosen port
// back into address; on failure the socket is closed and -1 is returned.
int BoundSocket(sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(DeviceAddressTest, TellsAConnectionToItselfFromAConnectionToAPeer) {
  sockaddr_in own{};
  const int self = BoundSocket(own);
  ASSERT_GE(self, 0);
  // A TCP socket that connects to its own bound address ends up with equal local and peer
  // addresses.
  ASSERT_EQ(connect(self, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);  // meets itself
  EXPECT_TRUE(devlink::IsConnectedToItself(self));

  sockaddr_in server_address{};
  const int server = BoundSocket(server_address);
  ASSERT_GE(server, 0);
  ASSERT_EQ(listen(server, 1), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server_address), sizeof server_address), 0);
  EXPECT_FALSE(devlink::IsConnectedToItself(client));
  EXPECT_FALSE(devlink::IsConnectedToItself(server));  // not connected at all
  for (int fd : {self, server, client}) close(fd);
}

}  // namespace

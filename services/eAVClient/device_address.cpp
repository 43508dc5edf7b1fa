/*
 * Checks device addresses. ParseDeviceAddress accepts only a dotted IPv4 unicast host with a
 * nonzero port and fills a sockaddr_in from it. IsConnectedToItself spots a TCP connection whose
 * local and peer endpoints are the same.
 */
#include "services/eAVClient/device_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace devlink {

bool ParseDeviceAddress(const char* host, short port, sockaddr_in& out) {
  // A negative short maps into 32768-65535; for example, -1 becomes port 65535.
  const auto port_number = static_cast<unsigned short>(port);
  if (host == nullptr || port_number == 0) return false;
  in_addr address{};
  // inet_pton takes exactly four decimal parts of 0-255 without leading zeros.
  if (inet_pton(AF_INET, host, &address) != 1) return false;
  // s_addr is in network order, so ntohl puts the first part in the top byte; 224 and above covers
  // multicast, reserved and broadcast.
  const unsigned first_octet = ntohl(address.s_addr) >> 24;
  if (first_octet == 0 || first_octet >= 224) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port_number);
  out.sin_addr = address;
  return true;
}

bool IsConnectedToItself(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  // False when either lookup fails or the socket is not IPv4.
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
         getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) == 0 &&
         local.sin_family == AF_INET && local.sin_port == remote.sin_port &&
         local.sin_addr.s_addr == remote.sin_addr.s_addr;
}

}  // namespace devlink

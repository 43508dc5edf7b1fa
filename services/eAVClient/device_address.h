#pragma once
// Addresses a device link may connect to.

#include <netinet/in.h>

namespace devlink {

// Fills `out` (family AF_INET, port in network byte order) when the host is a dotted
// IPv4 unicast address ("a.b.c.d", no names, no other forms; not 0.x.x.x, multicast,
// reserved or broadcast) and the port, read as unsigned 16 bits, is not 0.
bool ParseDeviceAddress(const char* host, short port, sockaddr_in& out);

// A connect to a free local port can meet itself (the kernel picks that very port as
// the source); such a connection only hears its own bytes.
bool IsConnectedToItself(int fd);

}  // namespace devlink

#pragma once
// Test sockets on 127.0.0.1: binds to an ephemeral port chosen by the system.

namespace testsupport {

// Binds the TCP socket fd to 127.0.0.1 on a free port and, when backlog is given, listens
// on it. The port, or 0 when the socket could not be bound or could not listen.
int BindLoopback(int fd, int backlog = -1);

}  // namespace testsupport

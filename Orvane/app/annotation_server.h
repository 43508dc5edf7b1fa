#pragma once
// The local annotation server "ostrelvan" beside the executable: started once, when the
// main window opens, on the first free local TCP port from OstrelvanPort (10186) on.

#include <string>

#include "platform/tcp_ports.h"

// How many taken ports the search steps over before it uses the next one unchecked.
inline constexpr int kMaxPortSteps = 32;

// Moves OstrelvanPort past ports that have a listening socket (at most kMaxPortSteps
// times; a table that cannot be read ends the search) and returns the port to use.
std::uint16_t SettleOstrelvanPort(const platform::TcpTableSource& tables = {});

// Body of the server's start-up thread: settles the port, then runs
// "<app_folder>ostrelvan --port N" in app_folder until it ends, its output going to
// /dev/null.
void StartOstrelvan(const std::string& app_folder, const platform::TcpTableSource& tables = {});

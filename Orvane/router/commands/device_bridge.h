#pragma once
// The road from the device clients manager back to a router: connections, device
// messages, refused sends and given-up messages; and how the page names a device.

#include <cstdint>
#include <string>

class eJSRouteCmd;

// The page hands device ids back as decimal text; anything else reads as 0.
std::uint64_t DeviceIdFromText(const std::string& text);

// Makes `router` the receiver of the device clients manager's reports, for as long as
// it lives. Start-up attaches the program's router before the first page loads; tests
// attach their own.
void AttachDeviceBridge(eJSRouteCmd& router);

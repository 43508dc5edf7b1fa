#pragma once
// The road from the device clients manager back to a router: connections, device
// messages, refused sends and given-up messages.

class eJSRouteCmd;

// Makes `router` the receiver of the device clients manager's reports, for as long as
// it lives. Start-up attaches the program's router before the first page loads; tests
// attach their own.
void AttachDeviceBridge(eJSRouteCmd& router);

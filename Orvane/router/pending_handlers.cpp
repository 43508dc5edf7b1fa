// Handlers whose commands are built in their own units later. Each body moves to its
// own file when its command is implemented; until then the command does nothing.

#include "Orvane/router/eJSRouteCmd.h"

// Pushes to devices.
void eJSRouteCmd::Rsp_pushLocalData(ui::CefControl*, const char*, const char*, const char*) {}


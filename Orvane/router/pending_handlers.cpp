// Handlers whose commands are built in their own units later. Each body moves to its
// own file when its command is implemented; until then the command does nothing.

#include "Orvane/router/eJSRouteCmd.h"

// Package building and uploads.
void eJSRouteCmd::Rsp_buildLocalData(ui::CefControl*, const char*, const char*, const char*) {}
void eJSRouteCmd::Rsp_buildTrainingData(ui::CefControl*, const char*, const char*, const char*) {}

// Pushes to devices.
void eJSRouteCmd::Rsp_pushLocalData(ui::CefControl*, const char*, const char*, const char*) {}

// Data verification and image conversion.
void eJSRouteCmd::Rsp_verifyLocalData(ui::CefControl*, const char*, const char*, const char*) {}
void eJSRouteCmd::Rsp_jsonBase64Transform(ui::CefControl*, const char*, const char*, const char*) {}

// File pickers.
void eJSRouteCmd::Rsp_pluginSelect(ui::CefControl*, const char*, const char*, const char*) {}
void eJSRouteCmd::Rsp_resourceSelect(ui::CefControl*, const char*, const char*, const char*) {}
bool eJSRouteCmd::selectFile(ui::CefControl*, const std::string&, std::uint64_t) { return false; }

// Map-markup tool and update hand-over.
void eJSRouteCmd::Rsp_openMapRouteProcess(ui::CefControl*, const char*, const char*, const char*) {}
void eJSRouteCmd::MarkupSrvDone(const std::string&, const std::string&) {}
void eJSRouteCmd::Rsp_versionUpgrade(ui::CefControl*, const char*, const char*, const char*) {}

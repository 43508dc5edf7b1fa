#pragma once
// The page command families: each adds its own commands to the router's table, with
// handlers bound to the services of the context. The router calls every one of them
// once, while it is built. Which family adds which command, how each answers and where
// its work runs is listed in page_commands.h.

class CommandContext;
class CommandTable;

// "addBaseParameter", "thirdlogin", "upDevices", "getCountryCode", "tokenError",
// "payDeviceOrderID", "getLocalData": accepted and never answered (ignored.cpp).
void RegisterIgnoredCommands(CommandTable& table, CommandContext& context);

// "getBaseParameter", "openBrowser", "getDomain", "getLocalDataPath", "getTrainingDir",
// "getTrainingEditPath", "getMapRouteDir" (client_info.cpp).
void RegisterClientInfoCommands(CommandTable& table, CommandContext& context);
// "setLocalData" (local_data.cpp).
void RegisterLocalDataCommands(CommandTable& table, CommandContext& context);
// "fileOperation" (file_operation.cpp).
void RegisterFileOperationCommands(CommandTable& table, CommandContext& context);
// "buildLocalData", "buildTrainingData" (packing.cpp).
void RegisterPackingCommands(CommandTable& table, CommandContext& context);
// "releaseDataToLocal", "releaseTrainingDataToLocal" (downloads.cpp).
void RegisterDownloadCommands(CommandTable& table, CommandContext& context);
// "connect_device_socket", "device_socket_send", "device_socket_heartbeat"
// (device_bridge.cpp); the device clients manager answers them through the calls' jobs.
void RegisterDeviceBridgeCommands(CommandTable& table, CommandContext& context);
// "pushLocalData" (push.cpp).
void RegisterPushCommands(CommandTable& table, CommandContext& context);
// "verifyLocalData" (verify.cpp).
void RegisterVerifyCommands(CommandTable& table, CommandContext& context);
// "jsonBase64Transform" (image_transform.cpp).
void RegisterImageTransformCommands(CommandTable& table, CommandContext& context);
// "pluginSelect", "resourceSelect" (pickers.cpp).
void RegisterPickerCommands(CommandTable& table, CommandContext& context);
// "versionUpgrade" (version_upgrade.cpp).
void RegisterVersionUpgradeCommands(CommandTable& table, CommandContext& context);
// "openMapRouteProcess" (map_markup.cpp).
void RegisterMapMarkupCommands(CommandTable& table, CommandContext& context);

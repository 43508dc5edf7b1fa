#pragma once
// Records of the messages devices send over the device bridge. They are read like page
// requests (request_reader.h) and written back with exactly their own keys.

#include <cstdint>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Orvane/router/request_reader.h"

// The envelope of every device message.
struct _BridgeMsg {
  bool isSuccess = false;
  std::int32_t reqid = 0;
  std::int32_t uid = 0;
  std::int32_t version = 0;
  // kBridgeAnswer: `data` holds a _BridgeData text.
  std::int32_t cmdType = 0;
  std::string stt;
  std::string data;
};
template <> struct RequestKeys<_BridgeMsg> {
  static constexpr auto fields = std::make_tuple(
      RequestKey("isSuccess", &_BridgeMsg::isSuccess), RequestKey("reqid", &_BridgeMsg::reqid),
      RequestKey("uid", &_BridgeMsg::uid), RequestKey("version", &_BridgeMsg::version),
      RequestKey("cmdType", &_BridgeMsg::cmdType), RequestKey("stt", &_BridgeMsg::stt),
      RequestKey("data", &_BridgeMsg::data));
};

// The body of a kBridgeAnswer message.
struct _BridgeData {
  std::string appID;
  std::string asyncID;
  std::string data;  // for kScreenshotType a _ScreenShot text
  std::string type;
  std::string version;
};
template <> struct RequestKeys<_BridgeData> {
  static constexpr auto fields = std::make_tuple(
      RequestKey("appID", &_BridgeData::appID), RequestKey("asyncID", &_BridgeData::asyncID),
      RequestKey("data", &_BridgeData::data), RequestKey("type", &_BridgeData::type),
      RequestKey("version", &_BridgeData::version));
};

// A screenshot: the image file's bytes in Base64 and the name it is stored under.
struct _ScreenShot {
  std::int32_t ori = 0;
  std::string img;
  std::string localPath;
};
template <> struct RequestKeys<_ScreenShot> {
  static constexpr auto fields =
      std::make_tuple(RequestKey("ori", &_ScreenShot::ori), RequestKey("img", &_ScreenShot::img),
                      RequestKey("localPath", &_ScreenShot::localPath));
};

// Nested in _BridgeCmd.
struct _BridgeCmdData {
  std::int32_t cmdType = 0;
  std::string appID;
  std::int32_t version = 0;
  std::string asyncID;
  std::string type;
  _ScreenShot data;  // read only from an object
};
template <> struct RequestKeys<_BridgeCmdData> {
  static constexpr auto fields = std::make_tuple(
      RequestKey("cmdType", &_BridgeCmdData::cmdType), RequestKey("appID", &_BridgeCmdData::appID),
      RequestKey("version", &_BridgeCmdData::version), RequestKey("asyncID", &_BridgeCmdData::asyncID),
      RequestKey("type", &_BridgeCmdData::type), RequestKey("data", &_BridgeCmdData::data));
};

// A kBridgeCommand message, read from the whole message text.
struct _BridgeCmd {
  std::int32_t cmdType = 0;
  std::int32_t type = 0;
  std::string asyncID;
  std::string deviceToken;
  _BridgeCmdData data;  // read only from an object
};
template <> struct RequestKeys<_BridgeCmd> {
  static constexpr auto fields = std::make_tuple(
      RequestKey("cmdType", &_BridgeCmd::cmdType), RequestKey("type", &_BridgeCmd::type),
      RequestKey("asyncID", &_BridgeCmd::asyncID), RequestKey("deviceToken", &_BridgeCmd::deviceToken),
      RequestKey("data", &_BridgeCmd::data));
};

// Message kinds (cmdType) the router looks into, and the payload kind of a screenshot.
inline constexpr std::int32_t kBridgeAnswer = 150001;
inline constexpr std::int32_t kBridgeCommand = 10000;
inline constexpr char kScreenshotType[] = "get_screenshot";

// The records' own keys. The two command records leave out their nested `data`: the
// caller adds it as a JSON string.
nlohmann::json ToJson(const _BridgeMsg& record);
nlohmann::json ToJson(const _BridgeData& record);
nlohmann::json ToJson(const _ScreenShot& record);
nlohmann::json ToJson(const _BridgeCmdData& record);
nlohmann::json ToJson(const _BridgeCmd& record);

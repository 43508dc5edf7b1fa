/*
 * Writes each bridge record back as a JSON object under its own keys. nlohmann::json keeps object
 * keys sorted by default, so the output order is alphabetical, not the order listed here.
 */
#include "Orvane/router/bridge_records.h"

nlohmann::json ToJson(const _BridgeMsg& record) {
  return {{"isSuccess", record.isSuccess}, {"reqid", record.reqid},     {"uid", record.uid},
          {"version", record.version},     {"cmdType", record.cmdType}, {"stt", record.stt},
          {"data", record.data}};
}

nlohmann::json ToJson(const _BridgeData& record) {
  return {{"appID", record.appID},
          {"asyncID", record.asyncID},
          {"data", record.data},
          {"type", record.type},
          {"version", record.version}};
}

nlohmann::json ToJson(const _ScreenShot& record) {
  return {{"ori", record.ori}, {"img", record.img}, {"localPath", record.localPath}};
}

// The nested data member is left out here and in the _BridgeCmd version below; callers add it
// themselves.
nlohmann::json ToJson(const _BridgeCmdData& record) {
  return {{"cmdType", record.cmdType},
          {"appID", record.appID},
          {"version", record.version},
          {"asyncID", record.asyncID},
          {"type", record.type}};
}

nlohmann::json ToJson(const _BridgeCmd& record) {
  return {{"cmdType", record.cmdType},
          {"type", record.type},
          {"asyncID", record.asyncID},
          {"deviceToken", record.deviceToken}};
}

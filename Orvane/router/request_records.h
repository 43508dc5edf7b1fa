/*
 * Each record is paired with a RequestKeys specialisation whose tuple of key and member pairs
 * drives ReadRequestRecord, and a record without one cannot be passed to ParseRequest. Keys are
 * matched exactly, case included, so "Domain" and "domain" are different keys. Reading stops at
 * the first value of the wrong type, so a field's place in its key list decides which later fields
 * keep their defaults after a bad value.
 */
#pragma once
// The page's request records, one per command that takes arguments. Fields are in
// their declared order; each key list below gives the order in which they are read.
// Defaults: empty texts and lists, zero numbers ("multiple" of _resourceSelect: true).

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Orvane/router/request_reader.h"

struct _openBrowser {
  // Only a JSON string is taken, so a numeric or boolean url leaves it empty.
  std::string url;
};
template <> struct RequestKeys<_openBrowser> {
  static constexpr auto fields = std::make_tuple(RequestKey("url", &_openBrowser::url));
};

// Target of a store copy (nested under "to").
struct _CopyTarget {
  std::int32_t version = 0;
  std::string appID;
};
// version comes before appID, so a non-numeric "version" under "to" leaves appID empty; a "to"
// that is missing or not an object leaves both fields at their defaults without stopping the outer
// record.
template <> struct RequestKeys<_CopyTarget> {
  static constexpr auto fields =
      std::make_tuple(RequestKey("version", &_CopyTarget::version), RequestKey("appID", &_CopyTarget::appID));
};

struct _LocalData {
  std::int32_t version = 0;
  std::string type;
  std::string appID;
  std::string fileName;
  // Holds the row's text for "set", and the absolute source path for "external_copy".
  std::string fileRow;
  std::string error;
  _CopyTarget to;
};
template <> struct RequestKeys<_LocalData> {
  // fileName is read first and "to" last. A wrong-typed "version", such as the text "3", stops the
  // reading there, so appID, error, type and to keep their defaults and type stays empty.
  static constexpr auto fields = std::make_tuple(
      RequestKey("fileName", &_LocalData::fileName), RequestKey("fileRow", &_LocalData::fileRow),
      RequestKey("version", &_LocalData::version), RequestKey("appID", &_LocalData::appID),
      RequestKey("error", &_LocalData::error), RequestKey("type", &_LocalData::type),
      RequestKey("to", &_LocalData::to));
};

struct _FILEOPERATION {
  std::string type;
  std::string filePath;
  std::string fileRow;
  // A plain text here, unlike the nested target of _LocalData.
  std::string to;
};
template <> struct RequestKeys<_FILEOPERATION> {
  static constexpr auto fields = std::make_tuple(
      RequestKey("type", &_FILEOPERATION::type), RequestKey("filePath", &_FILEOPERATION::filePath),
      RequestKey("fileRow", &_FILEOPERATION::fileRow), RequestKey("to", &_FILEOPERATION::to));
};

// Upload target (nested under "sign").
struct _OBS_SIGN {
  std::string Domain;
  std::string UploadToken;
  std::string FilePath;
};
template <> struct RequestKeys<_OBS_SIGN> {
  static constexpr auto fields =
      std::make_tuple(RequestKey("Domain", &_OBS_SIGN::Domain), RequestKey("UploadToken", &_OBS_SIGN::UploadToken),
                      RequestKey("FilePath", &_OBS_SIGN::FilePath));
};

struct _buildLocalData {
  std::int32_t version = 0;
  std::vector<std::string> localPaths;
  std::vector<std::string> fileNames;
  std::string fileName;
  std::string appID;
  _OBS_SIGN sign;
};
template <> struct RequestKeys<_buildLocalData> {
  // The nested "sign" comes last, so a bad value inside it returns false only after appID, version
  // and both lists have been read.
  static constexpr auto fields = std::make_tuple(
      RequestKey("appID", &_buildLocalData::appID), RequestKey("version", &_buildLocalData::version),
      RequestKey("localPaths", &_buildLocalData::localPaths), RequestKey("fileNames", &_buildLocalData::fileNames),
      RequestKey("fileName", &_buildLocalData::fileName), RequestKey("sign", &_buildLocalData::sign));
};

struct _releaseDataToLocal {
  // A single non-string element rejects the whole array, leaving it empty and stopping the reading
  // before appID.
  std::vector<std::string> fileUrls;
  std::string appID;
};
template <> struct RequestKeys<_releaseDataToLocal> {
  static constexpr auto fields = std::make_tuple(RequestKey("fileUrls", &_releaseDataToLocal::fileUrls),
                                                 RequestKey("appID", &_releaseDataToLocal::appID));
};

struct _connect_device_socket {
  std::string ip;
  // An integer above 65535 wraps, so 65537 reads as 1, while a floating number is clamped, so
  // 70000.5 reads as 65535.
  std::uint16_t port = 0;
  std::uint16_t filePort = 0;
};
template <> struct RequestKeys<_connect_device_socket> {
  static constexpr auto fields = std::make_tuple(RequestKey("ip", &_connect_device_socket::ip),
                                                 RequestKey("port", &_connect_device_socket::port),
                                                 RequestKey("filePort", &_connect_device_socket::filePort));
};

// Also the record of "device_socket_heartbeat".
struct _device_socket_send {
  std::string id;  // the device id in decimal
  std::string data;
};
template <> struct RequestKeys<_device_socket_send> {
  static constexpr auto fields =
      std::make_tuple(RequestKey("id", &_device_socket_send::id), RequestKey("data", &_device_socket_send::data));
};

struct _pushLocalData {
  std::int32_t version = 0;
  std::string appID;
  std::string id;  // the device id in decimal
  std::vector<std::string> localPaths;
};
template <> struct RequestKeys<_pushLocalData> {
  // version is read first, so a wrong-typed version leaves appID, id and localPaths all empty.
  static constexpr auto fields =
      std::make_tuple(RequestKey("version", &_pushLocalData::version), RequestKey("appID", &_pushLocalData::appID),
                      RequestKey("id", &_pushLocalData::id), RequestKey("localPaths", &_pushLocalData::localPaths));
};

struct _verifyLocalData {
  std::int32_t version = 0;
  std::string appID;
  std::vector<std::string> localPaths;
};
template <> struct RequestKeys<_verifyLocalData> {
  static constexpr auto fields = std::make_tuple(RequestKey("appID", &_verifyLocalData::appID),
                                                 RequestKey("version", &_verifyLocalData::version),
                                                 RequestKey("localPaths", &_verifyLocalData::localPaths));
};

struct _jsonBase64Transform {
  std::int32_t version = 0;
  std::string fileName;
  std::string appID;
};
template <> struct RequestKeys<_jsonBase64Transform> {
  static constexpr auto fields = std::make_tuple(RequestKey("appID", &_jsonBase64Transform::appID),
                                                 RequestKey("version", &_jsonBase64Transform::version),
                                                 RequestKey("fileName", &_jsonBase64Transform::fileName));
};

struct _versionUpgrade {
  std::string AppName;
  // AppVersion, UpdateType and UrlType are numbers while AppVersionCode and AppSize are texts; a
  // numeric AppSize is a wrong type and stops the reading before UpdateType.
  std::int32_t AppVersion = 0;
  std::string AppVersionCode;
  std::string AppUrl;
  std::string AppSize;
  std::int32_t UpdateType = 0;
  std::string UpdateContent;
  std::int32_t UrlType = 0;
};
template <> struct RequestKeys<_versionUpgrade> {
  static constexpr auto fields = std::make_tuple(
      RequestKey("AppName", &_versionUpgrade::AppName), RequestKey("AppVersion", &_versionUpgrade::AppVersion),
      RequestKey("AppVersionCode", &_versionUpgrade::AppVersionCode), RequestKey("AppUrl", &_versionUpgrade::AppUrl),
      RequestKey("AppSize", &_versionUpgrade::AppSize), RequestKey("UpdateType", &_versionUpgrade::UpdateType),
      RequestKey("UpdateContent", &_versionUpgrade::UpdateContent), RequestKey("UrlType", &_versionUpgrade::UrlType));
};

struct _pluginSelect {
  // Takes integers and floating numbers but not booleans; a negative integer wraps, so -1 reads as
  // the largest 64-bit value.
  std::uint64_t fileSize = 0;
};
template <> struct RequestKeys<_pluginSelect> {
  static constexpr auto fields = std::make_tuple(RequestKey("fileSize", &_pluginSelect::fileSize));
};

struct _resourceSelect {
  std::uint64_t fileSize = 0;
  bool multiple = true;
  std::string accept;
};
template <> struct RequestKeys<_resourceSelect> {
  // multiple is read last, so a bad fileSize or accept leaves it at its default; it accepts
  // booleans only, so 0 or 1 is rejected.
  static constexpr auto fields = std::make_tuple(RequestKey("fileSize", &_resourceSelect::fileSize),
                                                 RequestKey("accept", &_resourceSelect::accept),
                                                 RequestKey("multiple", &_resourceSelect::multiple));
};

struct _buildTrainingData {
  std::string localDir;
  std::string fileName;
  _OBS_SIGN sign;
};
template <> struct RequestKeys<_buildTrainingData> {
  // sign is read last and only from an object; any other value there leaves its three texts empty.
  static constexpr auto fields = std::make_tuple(RequestKey("localDir", &_buildTrainingData::localDir),
                                                 RequestKey("fileName", &_buildTrainingData::fileName),
                                                 RequestKey("sign", &_buildTrainingData::sign));
};

struct _releaseTrainingDataToLocal {
  std::string fileUrl;
  std::string localDir;
};
template <> struct RequestKeys<_releaseTrainingDataToLocal> {
  // Both are texts; a wrong-typed fileUrl leaves localDir empty as well.
  static constexpr auto fields = std::make_tuple(RequestKey("fileUrl", &_releaseTrainingDataToLocal::fileUrl),
                                                 RequestKey("localDir", &_releaseTrainingDataToLocal::localDir));
};

struct _openMapRouteProcess {
  std::string path;
};
template <> struct RequestKeys<_openMapRouteProcess> {
  static constexpr auto fields = std::make_tuple(RequestKey("path", &_openMapRouteProcess::path));
};

#pragma once
// Every page command in one list: its name, the family that registers it (the file of
// this folder named so), how it answers and the thread its work runs on. Registration
// reads it: CommandTable::AddCommand takes only names listed here, from the family's own
// file, or the file does not compile. The tests take the commands, and how many there
// are, from it.
//
// Threads: constant data, read on any thread.

#include <string_view>

#include "toolkit/thread.h"

enum class Answer {
  kNow,    // the handler answers before it returns (PageCall::Answer, CommandJob::AnswerKeepingId)
  kLater,  // the handler holds the call and the worker answers its job (CommandJob::Answer)
  kNever,  // nothing is ever answered
};

// Where a command's work runs.
enum class Worker : int {
  kUiThread = ui::kThreadUI,      // all of it in the handler, on the UI thread
  kNetwork = ui::kThreadNetwork,  // download completions; the transfers run on the HTTP pool
  kControl = ui::kThreadControl,  // the device links and their clients manager
  kMisc = ui::kThreadMisc,        // files, packing, uploads and checks, one at a time in posting order
  kOwnThread = -1,                // a thread started for each run, which may block
};

struct PageCommand {
  std::string_view name;
  std::string_view family;  // the file commands/<family>.cpp registers it
  Answer answer;
  Worker worker;
  std::string_view otherwise;  // when it answers other than `answer` says
};

inline constexpr PageCommand kPageCommands[] = {
    {"addBaseParameter", "ignored", Answer::kNever, Worker::kUiThread, ""},
    {"getBaseParameter", "client_info", Answer::kNow, Worker::kUiThread, ""},
    {"openBrowser", "client_info", Answer::kNever, Worker::kUiThread, ""},
    {"thirdlogin", "ignored", Answer::kNever, Worker::kUiThread, ""},
    {"upDevices", "ignored", Answer::kNever, Worker::kUiThread, ""},
    {"getCountryCode", "ignored", Answer::kNever, Worker::kUiThread, ""},
    {"tokenError", "ignored", Answer::kNever, Worker::kUiThread, ""},
    {"payDeviceOrderID", "ignored", Answer::kNever, Worker::kUiThread, ""},
    {"getDomain", "client_info", Answer::kNow, Worker::kUiThread, ""},
    {"setLocalData", "local_data", Answer::kLater, Worker::kMisc,
     "only \"set\" and \"get\" run there; its other operations are answered now, on the UI thread"},
    {"getLocalData", "ignored", Answer::kNever, Worker::kUiThread, ""},
    {"buildLocalData", "packing", Answer::kLater, Worker::kMisc, "a refusal is answered now, its id kept"},
    {"releaseDataToLocal", "downloads", Answer::kLater, Worker::kNetwork,
     "progress events on the way; no answer without URLs"},
    {"connect_device_socket", "device_bridge", Answer::kLater, Worker::kControl,
     "its id is not recorded; never answered while another call waits for the same device"},
    {"device_socket_send", "device_bridge", Answer::kLater, Worker::kControl,
     "answered only when the link refuses the message; device replies come as events"},
    {"getLocalDataPath", "client_info", Answer::kNow, Worker::kUiThread, ""},
    {"pushLocalData", "push", Answer::kLater, Worker::kMisc,
     "progress events on the way; a refusal is answered now, its id kept"},
    {"verifyLocalData", "verify", Answer::kLater, Worker::kMisc, ""},
    {"jsonBase64Transform", "image_transform", Answer::kLater, Worker::kMisc, ""},
    {"device_socket_heartbeat", "device_bridge", Answer::kLater, Worker::kControl,
     "answered only when the link refuses the message"},
    {"versionUpgrade", "version_upgrade", Answer::kNever, Worker::kUiThread, ""},
    {"pluginSelect", "pickers", Answer::kLater, Worker::kMisc,
     "the dialog runs on the UI thread; a cancel is answered there"},
    {"resourceSelect", "pickers", Answer::kNow, Worker::kUiThread, "after the dialog"},
    {"buildTrainingData", "packing", Answer::kLater, Worker::kMisc, ""},
    {"releaseTrainingDataToLocal", "downloads", Answer::kLater, Worker::kNetwork, ""},
    {"getTrainingDir", "client_info", Answer::kNow, Worker::kUiThread, "its id kept"},
    {"fileOperation", "file_operation", Answer::kLater, Worker::kMisc,
     "only \"set\" and \"get\" run there; its other operations are answered now, on the UI thread"},
    {"getTrainingEditPath", "client_info", Answer::kNow, Worker::kUiThread, "its id kept"},
    {"getMapRouteDir", "client_info", Answer::kNow, Worker::kUiThread, "its id kept"},
    {"openMapRouteProcess", "map_markup", Answer::kLater, Worker::kOwnThread,
     "when the tool ends, through kThreadControl; never while a run is active"},
};

#pragma once
// What the store commands share: the version folder a page request names (its own
// application and version, or those of its copy target "to"), the changes they run at
// once, the write of a "set" on "kThreadMisc", and the one log line of a file operation
// that did not work (the page's answer stays as it is).
//
// Threads: any, unless said otherwise.

#include <optional>
#include <string>

#include "Orvane/router/command_job.h"
#include "Orvane/router/request_records.h"
#include "Orvane/store/local_data_store.h"

class CommandContext;

inline LocalDataStore::Place StorePlace(const _LocalData& request) { return {request.appID, request.version}; }
inline LocalDataStore::Place StorePlace(const _CopyTarget& target) { return {target.appID, target.version}; }

// Logs "<command> <operation> failed: <path>" unless `done`.
void LogIfFailed(bool done, const char* command, const char* operation, const std::string& path);

// Runs a "delete", "copy" or "external_copy" request on the store (copies treat task files
// as told), logging a failure; false, with nothing done, for any other type.
bool RunStoreChange(const LocalDataStore& store, const _LocalData& request, LocalDataStore::TaskFiles task_files);

// Posts the write of a "set" request to "kThreadMisc", in order with the store's other
// work there; the job, when there is one, is answered {"fileName","localPath"} after it.
void PostStoreWrite(CommandContext& context, _LocalData request, std::optional<CommandJob> job);

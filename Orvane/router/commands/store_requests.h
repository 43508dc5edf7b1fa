#pragma once
// What the store commands share: the version folder a page request names (its own
// application and version, or those of its copy target "to"), the changes they run at
// once, and the one log line of a store operation that did not work (the page's answer
// stays as it is).
//
// Threads: any.

#include "Orvane/router/request_records.h"
#include "Orvane/store/local_data_store.h"

inline LocalDataStore::Place StorePlace(const _LocalData& request) { return {request.appID, request.version}; }
inline LocalDataStore::Place StorePlace(const _CopyTarget& target) { return {target.appID, target.version}; }

// Logs "<operation> failed" with the request's store path unless `done`.
void LogIfFailed(bool done, const char* operation, const _LocalData& request);

// Runs a "delete", "copy" or "external_copy" request on the store (copies treat task files
// as told), logging a failure; false, with nothing done, for any other type.
bool RunStoreChange(const LocalDataStore& store, const _LocalData& request, LocalDataStore::TaskFiles task_files);

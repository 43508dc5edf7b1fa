#pragma once
// The store's version folder named by a page request: the application and version of
// the request itself, or of its copy target "to".

#include "Orvane/router/request_records.h"
#include "Orvane/store/local_data_store.h"

inline LocalDataStore::Place StorePlace(const _LocalData& request) { return {request.appID, request.version}; }
inline LocalDataStore::Place StorePlace(const _CopyTarget& target) { return {target.appID, target.version}; }

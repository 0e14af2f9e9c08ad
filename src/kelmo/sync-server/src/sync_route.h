#pragma once
// One sync exchange as HTTP: the request body is a sync envelope (the client's version vector
// and its updates, possibly none); the answer is an envelope of the server's version vector and
// the updates the client lacks. Synchronous: run it off the network threads.

#include <string_view>

#include "kelmo/net/http_types.h"
#include "kelmo/sync_server/sync_service.h"

namespace kelmo::sync_server {

struct SyncAnswer {
  net::HttpResponse response;
  bool stored_new = false;  // the push stored changes the server did not have
};

// `workspace_id` is decoded but not yet validated.
SyncAnswer answer_sync(SyncService& service, std::string_view workspace_id, std::string_view body);

}  // namespace kelmo::sync_server

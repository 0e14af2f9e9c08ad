#pragma once
// Plain request and response values passed between the HTTP server and the router, so that
// routing and commands never see the HTTP library. They are the network library's own.

#include "kelmo/net/http_types.h"

namespace kelmo::bridge {

using net::HttpRequest;
using net::HttpResponse;

}  // namespace kelmo::bridge

#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "result.h"
#include "server.h"

namespace mcp {

struct HttpOptions {
  std::string port = "7778";               // text, as configured
  std::vector<std::string> allowedOrigins;  // extra Origins beyond loopback ones
};

// Listens on every interface at `options.port` and serves /mcp and /health
// until the listener fails; returns that failure.
qc::Status ServeHttp(Server& server, const HttpOptions& options);

}  // namespace mcp

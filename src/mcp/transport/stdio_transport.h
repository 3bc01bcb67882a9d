#pragma once

#include <chrono>

#include "common/result.h"
#include "mcp/server.h"

namespace mcp {

// Serves one session over newline-delimited JSON-RPC on the given file
// descriptors until end of input (success) or a session fault (the error:
// undecodable input, trailing bytes after a message, a batch at a revision
// that forbids it, a failed write). Waits for in-flight requests before
// returning.
//
// `stopFd`, when not -1, is watched for readability: once readable, no more
// input is taken (whatever is buffered but not yet served is dropped), the
// requests already running get up to `grace` to have their answers written,
// and the session ends with success.
//
// Tool calls and resource reads run on the thread that read them; the
// reading passes to another thread only when one runs long.
qc::Status RunStdio(Server& server, int inFd = 0, int outFd = 1, int stopFd = -1,
                    std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace mcp

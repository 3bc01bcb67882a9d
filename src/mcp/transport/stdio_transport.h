#pragma once

#include "result.h"
#include "server.h"

namespace mcp {

// Serves one session over newline-delimited JSON-RPC on the given file
// descriptors until end of input (success) or a session fault (the error:
// undecodable input, trailing bytes after a message, a batch at a revision
// that forbids it, a failed write). Waits for in-flight requests before
// returning.
qc::Status RunStdio(Server& server, int inFd = 0, int outFd = 1);

}  // namespace mcp

#pragma once

#include <sys/types.h>

#include <string>

#include "main/config.h"
#include "common/result.h"

namespace qc {

// Runs the server from the process environment: start-up, the chosen
// transport, shutdown. Returns the exit status of an orderly end; every fatal
// failure exits the process with status 1 from inside.
int RunApp();
int RunApp(const EnvLookup& env);

// mkdir -p: creates `dir` and any missing parents with `mode`. Directories
// that exist are left as they are; a path part that is not a directory fails.
Status CreateDirectories(const std::string& dir, mode_t mode);

}  // namespace qc

#pragma once

namespace qc {

// Runs the server from the process environment: start-up, the chosen
// transport, shutdown. Returns the exit status of an orderly end; every fatal
// failure exits the process with status 1 from inside.
int RunApp();

}  // namespace qc

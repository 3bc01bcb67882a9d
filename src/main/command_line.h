#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "main/config.h"

namespace qc {

// The program's name and version, as --version and the MCP handshake give them.
inline constexpr std::string_view kProgramName = "quorvane-coordinator-mcp";
inline constexpr std::string_view kProgramVersion = "1.0.0";

// Settles the command line before anything starts. --version and --help
// write to `out` and give the exit status 0; every other argument is logged
// as ignored and nullopt says to start the server. Client configurations
// copied from other servers often pass one (such as --stdio), and a server
// that refused it would never start for them.
std::optional<int> HandleCommandLine(const std::vector<std::string>& args, std::ostream& out, const EnvLookup& env);

// What --help prints: the program, its settings with their defaults, and
// where the embedded store lives under `env`.
std::string HelpText(const EnvLookup& env);

}  // namespace qc

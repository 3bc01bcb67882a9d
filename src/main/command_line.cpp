#include "main/command_line.h"

#include "log/logger.h"

namespace qc {

std::string HelpText(const EnvLookup& env) {
  std::string text = std::string(kProgramName) + " " + std::string(kProgramVersion) +
                     R"( - an MCP server that gives AI coding agents a shared
task board and knowledge base.

Usage: quorvane-coordinator-mcp [--help | --version]

It speaks MCP over standard input and output (the default) or over streamable
HTTP at /mcp, and logs to standard error. Other arguments are ignored. Every
setting is an environment variable; an empty value counts as unset.

  MONGODB_URI           MongoDB connection string; unset: the embedded store
  MONGODB_DATABASE      database name, and the embedded store's file name
                        (default coordinator_db)
  TRANSPORT_MODE        exactly "http" selects streamable HTTP (default stdio)
  MCP_PORT              TCP port of the HTTP transport (default 7778)
  MCP_HOST              address the HTTP transport listens on, such as
                        127.0.0.1 (default: every interface)
  COORDINATOR_DATA_DIR  folder of the embedded store (default below)
  MCP_ALLOWED_ORIGINS   comma-separated origins allowed on /mcp besides the
                        loopback ones (default: loopback only)
  MCP_MAX_SESSIONS      most HTTP sessions open at once (default 10000); when
                        set, a full server closes the session idle longest
                        (a minute at least) to make room for a new one
  MCP_AUTH_TOKEN        when set, /mcp and the board want it ("Authorization:
                        Bearer <token>"; default: no authentication)
  COORDINATOR_BOARD     on, 1 or true: serve the people's board at /board/ in
                        HTTP mode (default off)
  MONGODB_CHANGE_POLL_MS  on a MongoDB without change streams (a single
                        server), how often in milliseconds the board looks
                        for writes made through other servers, 100 to 60000
                        (default 1000)

Embedded store: <dir>/<MONGODB_DATABASE>.sqlite3, where <dir> is
COORDINATOR_DATA_DIR, else $XDG_DATA_HOME/quorvane-coordinator, else
$HOME/.local/share/quorvane-coordinator.
)";
  // The same reading of the environment as at start-up, so the answer is
  // where this very command would keep its board.
  const auto config = LoadConfig(env);
  if (!config) {
    text += "With this environment: " + config.error().message() + "\n";
  } else if (config->UseMongo()) {
    text += "With this environment: MongoDB, database " + config->Database + " (no embedded store)\n";
  } else {
    text += "With this environment: " + config->EmbeddedStorePath() + "\n";
  }
  return text;
}

std::optional<int> HandleCommandLine(const std::vector<std::string>& args, std::ostream& out, const EnvLookup& env) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << HelpText(env) << std::flush;
      return 0;
    }
    if (arg == "--version") {
      out << kProgramName << ' ' << kProgramVersion << '\n' << std::flush;
      return 0;
    }
  }
  if (!args.empty()) {
    std::string joined;
    for (const std::string& arg : args) {
      if (!joined.empty()) joined += ' ';
      joined += arg;
    }
    LOG_INFO("Ignoring command-line arguments", {{"arguments", joined}});
  }
  return std::nullopt;
}

}  // namespace qc

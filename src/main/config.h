#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qc {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, through getenv.
EnvLookup ProcessEnvironment();

// Everything the server takes from its environment, read once at start-up.
// An empty variable counts as unset throughout.
struct Config {
  // MONGODB_URI. Empty: the embedded store in DataDir is used instead, since
  // the program carries no connection string of its own.
  std::string MongoUri;
  // MONGODB_DATABASE: the database, and the embedded store's file name.
  std::string Database = "coordinator_db";
  // TRANSPORT_MODE: exactly "http" selects HTTP; every other value stdio.
  bool Http = false;
  // MCP_PORT, as text; the listener is the one to judge it.
  std::string Port = "7778";
  // MCP_HOST: the address (or name) the HTTP transport listens on, brackets
  // around an IPv6 address allowed. Empty: every interface.
  std::string Host;
  // Where the embedded store lives: COORDINATOR_DATA_DIR, else
  // $XDG_DATA_HOME/quorvane-coordinator, else
  // $HOME/.local/share/quorvane-coordinator. Empty when MongoDB is used.
  std::string DataDir;
  // MCP_ALLOWED_ORIGINS: Origins accepted on /mcp besides the loopback ones.
  std::vector<std::string> AllowedOrigins;
  // MCP_MAX_SESSIONS: live HTTP sessions at most. Only when it is set does a
  // full table make room by closing the session idle longest (idle for a
  // minute at least).
  size_t MaxSessions = 10000;
  bool EvictIdleSessions = false;
  // MCP_AUTH_TOKEN: when set, /mcp wants "Authorization: Bearer <token>".
  std::string AuthToken;
  // COORDINATOR_BOARD: "on", "1" or "true" serves the people's board at
  // /board/ in HTTP mode; stdio mode ignores it.
  bool Board = false;
  // MONGODB_CHANGE_POLL_MS: on a MongoDB deployment without change streams,
  // how often the board looks for writes made through other servers (100 to
  // 60000 ms). Each look is one small command, whatever the listeners.
  std::chrono::milliseconds ChangePollInterval{1000};

  bool UseMongo() const { return !MongoUri.empty(); }
  // <DataDir>/<database>.sqlite3
  std::string EmbeddedStorePath() const;
};

// Builds the configuration from `env`. Fails on values that cannot be used:
// a database name that would leave the data directory when it names the
// embedded store's file, no way to choose a data directory, a session
// limit that is not a positive integer, a board switch that is neither
// on ("on", "1", "true") nor off ("off", "0", "false"), or a change poll
// interval that is not a whole number of milliseconds from 100 to 60000.
Result<Config> LoadConfig(const EnvLookup& env);

// `text` with the user name and password of any "scheme://user:password@"
// replaced by "***", and every other occurrence of the password found in
// `connectionString` (raw or percent-decoded) as well. Error texts from the
// database client may quote the connection string; none of it may reach the
// log.
std::string RedactCredentials(std::string_view text, std::string_view connectionString = {});

}  // namespace qc

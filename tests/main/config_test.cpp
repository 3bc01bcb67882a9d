#include "main/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qc {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup Lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

Config Load(const Env& env) {
  auto c = LoadConfig(Lookup(env));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : Config{};
}

TEST(ConfigTest, DefaultsWhenNothingIsSet) {
  const Config c = Load({{"HOME", "/home/u"}});
  EXPECT_EQ(c.MongoUri, "");
  EXPECT_FALSE(c.UseMongo());
  EXPECT_EQ(c.Database, "coordinator_db");
  EXPECT_FALSE(c.Http);
  EXPECT_EQ(c.Port, "7778");
  EXPECT_EQ(c.DataDir, "/home/u/.local/share/quorvane-coordinator");
  EXPECT_EQ(c.EmbeddedStorePath(), "/home/u/.local/share/quorvane-coordinator/coordinator_db.sqlite3");
  EXPECT_TRUE(c.AllowedOrigins.empty());
  EXPECT_EQ(c.MaxSessions, 10000u);
  EXPECT_FALSE(c.EvictIdleSessions);
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.AuthToken, "");
}

TEST(ConfigTest, EmptyValuesCountAsUnset) {
  const Config c = Load({{"HOME", "/h"},
                         {"MONGODB_URI", ""},
                         {"MONGODB_DATABASE", ""},
                         {"TRANSPORT_MODE", ""},
                         {"MCP_PORT", ""},
                         {"COORDINATOR_DATA_DIR", ""},
                         {"XDG_DATA_HOME", ""},
                         {"MCP_ALLOWED_ORIGINS", ""},
                         {"MCP_MAX_SESSIONS", ""},
                         {"MCP_HOST", ""},
                         {"MCP_AUTH_TOKEN", ""}});
  EXPECT_FALSE(c.UseMongo());
  EXPECT_EQ(c.Database, "coordinator_db");
  EXPECT_FALSE(c.Http);
  EXPECT_EQ(c.Port, "7778");
  EXPECT_EQ(c.DataDir, "/h/.local/share/quorvane-coordinator");
  EXPECT_EQ(c.MaxSessions, 10000u);
  EXPECT_FALSE(c.EvictIdleSessions);
  EXPECT_EQ(c.Host, "");
}

TEST(ConfigTest, OnlyExactLowerCaseHttpSelectsHttp) {
  const struct {
    const char* Mode;
    bool Http;
  } cases[] = {
      {"http", true},   {"HTTP", false},  {" http", false}, {"http ", false},
      {"https", false}, {"sse", false},   {"stdio", false}, {"Http", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Load({{"HOME", "/h"}, {"TRANSPORT_MODE", c.Mode}}).Http, c.Http) << '"' << c.Mode << '"';
  }
}

TEST(ConfigTest, PortIsTakenAsTextUnchecked) {
  EXPECT_EQ(Load({{"HOME", "/h"}, {"MCP_PORT", "abc"}}).Port, "abc");
  EXPECT_EQ(Load({{"HOME", "/h"}, {"MCP_PORT", "0"}}).Port, "0");
}

TEST(ConfigTest, DataDirPrecedence) {
  const struct {
    qc::Env Env;
    const char* Want;
  } cases[] = {
      {{{"COORDINATOR_DATA_DIR", "/data"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/data"},
      {{{"COORDINATOR_DATA_DIR", "rel/dir"}, {"HOME", "/h"}}, "rel/dir"},
      {{{"COORDINATOR_DATA_DIR", "/data/"}}, "/data"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/quorvane-coordinator"},
      {{{"XDG_DATA_HOME", "/xdg//"}, {"HOME", "/h"}}, "/xdg/quorvane-coordinator"},
      // A relative XDG_DATA_HOME is not a valid one and is passed over.
      {{{"XDG_DATA_HOME", "xdg"}, {"HOME", "/h"}}, "/h/.local/share/quorvane-coordinator"},
      {{{"HOME", "/h/"}}, "/h/.local/share/quorvane-coordinator"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Load(c.Env).DataDir, c.Want);
  }
}

TEST(ConfigTest, EmbeddedStoreFileNamedAfterDatabase) {
  const Config c = Load({{"COORDINATOR_DATA_DIR", "/d"}, {"MONGODB_DATABASE", "board.v2"}});
  EXPECT_EQ(c.EmbeddedStorePath(), "/d/board.v2.sqlite3");
}

TEST(ConfigTest, NoDataDirNeededWithMongo) {
  const Config c = Load({{"MONGODB_URI", "mongodb://localhost:27017"}, {"MONGODB_DATABASE", "a/b"}});
  EXPECT_TRUE(c.UseMongo());
  EXPECT_EQ(c.MongoUri, "mongodb://localhost:27017");
  EXPECT_EQ(c.Database, "a/b");
  EXPECT_EQ(c.DataDir, "");
}

TEST(ConfigTest, RefusesUnusableValues) {
  const struct {
    qc::Env Env;
    const char* Want;
  } cases[] = {
      {{{"HOME", "/h"}, {"MONGODB_DATABASE", "../x"}},
       "MONGODB_DATABASE \"../x\" cannot name a file in the data directory"},
      {{{"HOME", "/h"}, {"MONGODB_DATABASE", ".."}},
       "MONGODB_DATABASE \"..\" cannot name a file in the data directory"},
      {{{"HOME", "/h"}, {"MONGODB_DATABASE", "."}}, "MONGODB_DATABASE \".\" cannot name a file in the data directory"},
      {{{"HOME", "/h"}, {"MONGODB_DATABASE", "/etc/passwd"}},
       "MONGODB_DATABASE \"/etc/passwd\" cannot name a file in the data directory"},
      {{}, "no directory for the embedded store: set COORDINATOR_DATA_DIR, XDG_DATA_HOME or HOME"},
      {{{"XDG_DATA_HOME", "relative"}},
       "no directory for the embedded store: set COORDINATOR_DATA_DIR, XDG_DATA_HOME or HOME"},
      {{{"HOME", "/h"}, {"MCP_MAX_SESSIONS", "0"}}, "MCP_MAX_SESSIONS must be a positive integer, got \"0\""},
      {{{"HOME", "/h"}, {"MCP_MAX_SESSIONS", "-5"}}, "MCP_MAX_SESSIONS must be a positive integer, got \"-5\""},
      {{{"HOME", "/h"}, {"MCP_MAX_SESSIONS", "10k"}}, "MCP_MAX_SESSIONS must be a positive integer, got \"10k\""},
      {{{"HOME", "/h"}, {"MCP_MAX_SESSIONS", "99999999999999999999999"}},
       "MCP_MAX_SESSIONS must be a positive integer, got \"99999999999999999999999\""},
      {{{"HOME", "/h"}, {"COORDINATOR_BOARD", "yes"}},
       "COORDINATOR_BOARD must be on, 1, true, off, 0 or false, got \"yes\""},
      {{{"HOME", "/h"}, {"COORDINATOR_BOARD", "ON"}},
       "COORDINATOR_BOARD must be on, 1, true, off, 0 or false, got \"ON\""},
      {{{"HOME", "/h"}, {"MONGODB_CHANGE_POLL_MS", "99"}},
       "MONGODB_CHANGE_POLL_MS must be a whole number of milliseconds from 100 to 60000, got \"99\""},
      {{{"HOME", "/h"}, {"MONGODB_CHANGE_POLL_MS", "60001"}},
       "MONGODB_CHANGE_POLL_MS must be a whole number of milliseconds from 100 to 60000, got \"60001\""},
      {{{"HOME", "/h"}, {"MONGODB_CHANGE_POLL_MS", "1s"}},
       "MONGODB_CHANGE_POLL_MS must be a whole number of milliseconds from 100 to 60000, got \"1s\""},
      {{{"HOME", "/h"}, {"MONGODB_CHANGE_POLL_MS", "-500"}},
       "MONGODB_CHANGE_POLL_MS must be a whole number of milliseconds from 100 to 60000, got \"-500\""},
  };
  for (const auto& c : cases) {
    auto r = LoadConfig(Lookup(c.Env));
    ASSERT_FALSE(r.ok()) << c.Want;
    EXPECT_EQ(r.error().message(), c.Want);
  }
}

TEST(ConfigTest, HttpSettings) {
  const Config c = Load({{"HOME", "/h"},
                         {"MCP_ALLOWED_ORIGINS", " https://a.example , http://b.example:8080,, ,https://c"},
                         {"MCP_MAX_SESSIONS", "25"},
                         {"MCP_AUTH_TOKEN", "s3cret"}});
  EXPECT_EQ(c.AllowedOrigins, (std::vector<std::string>{"https://a.example", "http://b.example:8080", "https://c"}));
  EXPECT_EQ(c.MaxSessions, 25u);
  EXPECT_TRUE(c.EvictIdleSessions);
  EXPECT_EQ(c.AuthToken, "s3cret");
  for (const auto& [host, want] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "127.0.0.1"}, {" ::1 ", "::1"}, {"[::1]", "::1"}, {"0.0.0.0", "0.0.0.0"}, {"localhost", "localhost"}}) {
    EXPECT_EQ(Load({{"HOME", "/h"}, {"MCP_HOST", host}}).Host, want) << host;
  }
}

TEST(ConfigTest, BoardSwitch) {
  const struct {
    const char* Value;  // nullptr: unset
    bool Want;
  } cases[] = {{nullptr, false}, {"", false}, {"on", true}, {"1", true}, {"true", true},
               {"off", false}, {"0", false}, {"false", false}};
  for (const auto& c : cases) {
    Env env{{"HOME", "/h"}};
    if (c.Value != nullptr) env["COORDINATOR_BOARD"] = c.Value;
    EXPECT_EQ(Load(env).Board, c.Want) << (c.Value ? c.Value : "(unset)");
  }
}

TEST(ConfigTest, ChangePollInterval) {
  const struct {
    const char* Value;  // nullptr: unset
    int64_t WantMs;
  } cases[] = {{nullptr, 1000}, {"", 1000}, {"100", 100}, {"2500", 2500}, {"60000", 60000}};
  for (const auto& c : cases) {
    Env env{{"HOME", "/h"}};
    if (c.Value != nullptr) env["MONGODB_CHANGE_POLL_MS"] = c.Value;
    EXPECT_EQ(Load(env).ChangePollInterval.count(), c.WantMs) << (c.Value ? c.Value : "(unset)");
  }
}

TEST(RedactCredentialsTest, RemovesUserInfoAndPassword) {
  const std::string uri = "mongodb+srv://alice:p%40ss@cluster0.example.net/?retryWrites=true&w=majority";
  const struct {
    std::string Text;
    std::string Want;
  } cases[] = {
      {"no url here", "no url here"},
      {"failed to parse " + uri, "failed to parse mongodb+srv://***@cluster0.example.net/?retryWrites=true&w=majority"},
      {"bad uri \"mongodb://bob:pw@h1:27017,h2:27017/db\" given",
       "bad uri \"mongodb://***@h1:27017,h2:27017/db\" given"},
      {"mongodb://h:27017 and mongodb://u:x@y@h2", "mongodb://h:27017 and mongodb://***@h2"},
      {"mongodb://onlyuser@h", "mongodb://***@h"},
      // The password itself, wherever it appears, raw or decoded.
      {"Authentication failed: password p%40ss rejected", "Authentication failed: password *** rejected"},
      {"Authentication failed for p@ss", "Authentication failed for ***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactCredentials(c.Text, uri), c.Want) << c.Text;
  }
  EXPECT_EQ(RedactCredentials("http://localhost:7778/mcp"), "http://localhost:7778/mcp");
  EXPECT_EQ(RedactCredentials("x mongodb://u:secret@h", "mongodb://nouser@h"), "x mongodb://***@h");
}

}  // namespace
}  // namespace qc

// Runs the server binary with a chosen environment and checks what start-up
// writes to standard error, what it leaves on standard output (nothing but
// MCP messages), and its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/app.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"

namespace qc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;
using testing::ServerProcess;

struct Outcome {
  int ExitCode = -1;  // -1: killed after the time limit
  std::string Out;
  std::string Err;
  // The message column of each log entry, in order.
  std::vector<std::string> Messages;
};

// Runs the binary with exactly `env`, `input` on standard input (then closed).
Outcome RunServer(const std::vector<std::string>& env, const std::string& input = "") {
  Outcome o;
  if (std::getenv("QC_BINARY") == nullptr) {
    ADD_FAILURE() << "QC_BINARY is not set";
    return o;
  }
  ServerProcess server;
  if (!server.Start(env, input)) {
    ADD_FAILURE() << "the server could not be started";
    return o;
  }
  const std::optional<int> code = server.WaitForExit(std::chrono::seconds(30));
  if (code) {
    o.ExitCode = *code;
  } else if (server.TermSignal() == 0) {
    ADD_FAILURE() << "server did not exit in time";
  }
  o.Out = server.Stdout();
  o.Err = server.Stderr();
  const std::regex entry(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d{4})\t[A-Z]+\t[^\t]+\t([^\t]*))");
  std::stringstream ss(o.Err);
  for (std::string line; std::getline(ss, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) o.Messages.push_back(m[1].str());
  }
  return o;
}

TEST(StartupTest, EmbeddedStoreStdioOrderlyEnd) {
  ScratchDir dir{"qc_startup"};
  const std::string data = dir.path() + "/nested/data";
  const Outcome o = RunServer({"COORDINATOR_DATA_DIR=" + data, "MONGODB_DATABASE=board", "TZ=UTC"});
  EXPECT_EQ(o.ExitCode, 0) << o.Err;
  EXPECT_EQ(o.Out, "");
  EXPECT_EQ(o.Messages, (std::vector<std::string>{
                            "Starting Quorvane Coordinator MCP Server",
                            "Using embedded store",
                            "Task storage initialized with embedded store",
                            "Knowledge storage initialized with embedded store",
                            "All handlers registered successfully",
                            "Starting MCP server with stdio transport",
                            "Server shutdown complete",
                        }))
      << o.Err;
  EXPECT_THAT(o.Err, HasSubstr("\tINFO\tmain/app.cpp:"));
  EXPECT_THAT(o.Err, HasSubstr("\tUsing embedded store\t{\"path\": \"" + data +
                               "/board.sqlite3\", \"database\": \"board\"}\n"));
  EXPECT_THAT(o.Err, HasSubstr("\tAll handlers registered successfully\t{\"tools\": 16, \"resources\": 2}\n"));

  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir.path() + "/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(stat((data + "/board.sqlite3").c_str(), &st), 0);
}

TEST(StartupTest, StdoutCarriesOnlyMcpMessages) {
  ScratchDir dir{"qc_startup"};
  const Outcome o = RunServer({"COORDINATOR_DATA_DIR=" + dir.path()},
                        R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                        "\n");
  EXPECT_EQ(o.ExitCode, 0) << o.Err;
  EXPECT_EQ(o.Out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST(StartupTest, FatalBeforeServingLeavesStdoutEmpty) {
  ScratchDir dir{"qc_startup"};
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  const struct {
    std::vector<std::string> Env;
    std::string Message;
    std::string Error;
  } cases[] = {
      {{"COORDINATOR_DATA_DIR=" + dir.path(), "MONGODB_DATABASE=../escape"},
       "Invalid configuration",
       R"(MONGODB_DATABASE \"../escape\" cannot name a file in the data directory)"},
      {{}, "Invalid configuration",
       "no directory for the embedded store: set COORDINATOR_DATA_DIR, XDG_DATA_HOME or HOME"},
      {{"COORDINATOR_DATA_DIR=" + file + "/sub"},
       "Failed to open embedded store",
       "failed to create directory " + file + ": exists and is not a directory"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunServer(c.Env);
    EXPECT_EQ(o.ExitCode, 1) << o.Err;
    EXPECT_EQ(o.Out, "");
    ASSERT_FALSE(o.Messages.empty()) << o.Err;
    EXPECT_EQ(o.Messages.front(), "Starting Quorvane Coordinator MCP Server");
    EXPECT_EQ(o.Messages.back(), c.Message);
    EXPECT_THAT(o.Err, HasSubstr("\tFATAL\tmain/app.cpp:"));
    EXPECT_THAT(o.Err, HasSubstr("\t" + c.Message + "\t{\"error\": \"" + c.Error + "\"}\n"));
  }
}

TEST(StartupTest, MongoFailuresNeverLogTheConnectionString) {
  // Port 1 on loopback refuses connections, so the ping fails quickly.
  const struct {
    std::string Uri;
    std::vector<std::string> Messages;
  } cases[] = {
      {"mongodb://admin:hunter2secret@127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300",
       {"Starting Quorvane Coordinator MCP Server", "Connecting to MongoDB Atlas", "Failed to ping MongoDB"}},
      {"mongodb://admin:hunter2secret@127.0.0.1:notaport/",
       {"Starting Quorvane Coordinator MCP Server", "Connecting to MongoDB Atlas", "Failed to connect to MongoDB"}},
  };
  for (const auto& c : cases) {
    const Outcome o = RunServer({"MONGODB_URI=" + c.Uri, "MONGODB_DATABASE=board"});
    EXPECT_EQ(o.ExitCode, 1) << o.Err;
    EXPECT_EQ(o.Out, "");
    EXPECT_EQ(o.Messages, c.Messages) << o.Err;
    EXPECT_THAT(o.Err, HasSubstr("\tConnecting to MongoDB Atlas\t{\"database\": \"board\"}\n"));
    EXPECT_THAT(o.Err, Not(HasSubstr("hunter2secret")));
    EXPECT_THAT(o.Err, Not(HasSubstr("admin:")));
  }
}

TEST(StartupTest, HttpListenerFailureIsFatal) {
  ScratchDir dir{"qc_startup"};
  const Outcome o = RunServer({"COORDINATOR_DATA_DIR=" + dir.path(), "TRANSPORT_MODE=http", "MCP_PORT=notaport"});
  EXPECT_EQ(o.ExitCode, 1) << o.Err;
  EXPECT_EQ(o.Out, "");
  ASSERT_GE(o.Messages.size(), 3u) << o.Err;
  EXPECT_EQ(std::vector<std::string>(o.Messages.end() - 3, o.Messages.end()),
            (std::vector<std::string>{"Starting MCP server with HTTP Streamable transport", "HTTP server listening",
                                      "HTTP server error"}));
  EXPECT_THAT(o.Err, HasSubstr("\tStarting MCP server with HTTP Streamable transport\t{\"port\": \"notaport\", "
                               "\"endpoint\": \"http://localhost:notaport/mcp\"}\n"));
  EXPECT_THAT(o.Err, HasSubstr("\tHTTP server listening\t{\"address\": \":notaport\", \"mcp_endpoint\": \"/mcp\", "
                               "\"health_endpoint\": \"/health\"}\n"));
}

// A listener that reaches beyond this machine without a token is named in
// one log line, before the transport starts; a loopback address or a token
// silences it. The unusable port ends each run at once.
TEST(StartupTest, OpenListenerWithoutTokenIsLoggedOnce) {
  ScratchDir dir{"qc_startup"};
  const std::string warning = "HTTP transport reachable from other machines without a token: set MCP_AUTH_TOKEN, "
                              "or MCP_HOST=127.0.0.1 to serve this machine only";
  const struct {
    std::vector<std::string> Extra;
    bool Warned;
    std::string Address;
  } cases[] = {
      {{}, true, ":notaport"},
      {{"MCP_HOST=0.0.0.0"}, true, "0.0.0.0:notaport"},
      {{"MCP_HOST=[::]"}, true, "[::]:notaport"},
      {{"MCP_HOST=127.0.0.1"}, false, "127.0.0.1:notaport"},
      {{"MCP_HOST=::1"}, false, "[::1]:notaport"},
      {{"MCP_HOST=localhost"}, false, "localhost:notaport"},
      {{"MCP_AUTH_TOKEN=t0ken"}, false, ":notaport"},
      {{"MCP_HOST=0.0.0.0", "MCP_AUTH_TOKEN=t0ken"}, false, "0.0.0.0:notaport"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = {"COORDINATOR_DATA_DIR=" + dir.path(), "TRANSPORT_MODE=http", "MCP_PORT=notaport"};
    env.insert(env.end(), c.Extra.begin(), c.Extra.end());
    const Outcome o = RunServer(env);
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(o.ExitCode, 1) << o.Err;
    const auto count = std::count(o.Messages.begin(), o.Messages.end(), warning);
    EXPECT_EQ(count, c.Warned ? 1 : 0) << o.Err;
    if (c.Warned) {
      EXPECT_THAT(o.Err, HasSubstr("\t" + warning + "\t{\"address\": \"" + c.Address + "\"}\n"));
      const auto at = std::find(o.Messages.begin(), o.Messages.end(), warning);
      ASSERT_NE(at + 1, o.Messages.end());
      EXPECT_EQ(*(at + 1), "Starting MCP server with HTTP Streamable transport");
    }
    EXPECT_THAT(o.Err, HasSubstr("\tHTTP server listening\t{\"address\": \"" + c.Address + "\""));
    EXPECT_THAT(o.Err, Not(HasSubstr("t0ken")));
  }
}

// MCP_HOST=127.0.0.1 listens there only: the IPv6 loopback, which the
// default (every interface) would serve too, is not answered.
TEST(StartupTest, HostSettingChoosesTheListeningAddress) {
  ScratchDir dir{"qc_startup"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(dir.path(), {"MCP_HOST=127.0.0.1"})) << server.Stderr();
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(server.port());
  addr.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_THAT(server.Stderr(), HasSubstr("\"address\": \"127.0.0.1:" + std::to_string(server.port()) + "\""));
}

TEST(CreateDirectoriesTest, CreatesParentsAndAcceptsExisting) {
  ScratchDir dir{"qc_startup"};
  const std::string deep = dir.path() + "/a//b/c/";
  ASSERT_TRUE(CreateDirectories(deep, 0700).ok());
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(CreateDirectories(deep, 0700).ok());
  EXPECT_TRUE(CreateDirectories(dir.path(), 0700).ok());

  std::ofstream(dir.path() + "/f") << "x";
  const Status s = CreateDirectories(dir.path() + "/f/g", 0700);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to create directory " + dir.path() + "/f: exists and is not a directory");
}

}  // namespace
}  // namespace qc

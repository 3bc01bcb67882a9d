// HttpServer::Adopt: the HTTP fuzz target hands the server one end of a
// socketpair instead of a TCP connection. It must be served exactly like an
// accepted one, or the fuzzer would be exercising something else.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "mcp/server.h"
#include "mcp/transport/streamable_http.h"
#include "support/http_client.h"

namespace qc::hardening {
namespace {

using testing::Converse;

TEST(AdoptedConnectionTest, ASocketpairEndIsServedLikeAnAcceptedConnection) {
  mcp::Server server(mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 1);
  mcp::HttpOptions options;
  options.Port = "0";
  mcp::HttpServer http(server, options);
  ASSERT_TRUE(http.Listen("127.0.0.1").ok());
  http.Start();

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(http.Adopt(fds[1]).ok());
  // Two requests on one connection, then end of input: both answered in
  // order, and the server closes its side (recv sees the end).
  const std::string answer =
      Converse(fds[0], "GET /health HTTP/1.1\r\nHost: x\r\n\r\nDELETE /mcp HTTP/1.1\r\nHost: x\r\n\r\n");
  ::close(fds[0]);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nOKHTTP/1.1 400 Bad Request\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Bad Request: DELETE requires an Mcp-Session-Id header"), std::string::npos) << answer;
}

TEST(AdoptedConnectionTest, AnInvalidDescriptorIsRefused) {
  mcp::Server server(mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 1);
  mcp::HttpOptions options;
  options.Port = "0";
  mcp::HttpServer http(server, options);
  ASSERT_TRUE(http.Listen("127.0.0.1").ok());
  http.Start();
  EXPECT_FALSE(http.Adopt(-1).ok());
}

}  // namespace
}  // namespace qc::hardening

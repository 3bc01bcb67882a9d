// Slow clients: 500 connections that each send half a request head and then
// nothing. The server must keep answering everyone else meanwhile, and cut
// each of them off once the head time-out passes. The real binary runs with
// its fixed 30-second time-out (too long to wait for here), so the cut-off is
// checked on an in-process server with a short one; latencies go to the
// figures file, never into assertions.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "mcp/server.h"
#include "support/server_process.h"
#include "mcp/transport/streamable_http.h"
#include "support/http_client.h"

namespace qc::hardening {
namespace {

using namespace qc::testing;
using qc::testing::HttpReply;
using qc::testing::RawClient;
using qc::testing::RawRequest;

constexpr int kSlowClients = 500;
constexpr int kHealthProbes = 20;
constexpr std::chrono::milliseconds kWait{15000};
const std::string kHalfHead = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: applica";

std::vector<std::unique_ptr<RawClient>> OpenSlowClients(uint16_t port) {
  std::vector<std::unique_ptr<RawClient>> slow;
  slow.reserve(kSlowClients);
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(slow.back()->connected()) << "slow client " << i;
    EXPECT_TRUE(slow.back()->Send(kHalfHead)) << "slow client " << i;
  }
  return slow;
}

// /health, one fresh connection per probe; returns each probe's round trip.
std::vector<std::chrono::steady_clock::duration> ProbeHealth(uint16_t port) {
  std::vector<std::chrono::steady_clock::duration> times;
  for (int i = 0; i < kHealthProbes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.Send(RawRequest("GET", "/health", {})));
    std::optional<HttpReply> r = client.ReadResponse(false, kWait);
    times.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(r) << "probe " << i << " got no answer";
    if (r) {
      EXPECT_EQ(r->Status, 200);
      EXPECT_EQ(r->Body, "OK");
    }
  }
  return times;
}

TEST(SlowClientsTest, HealthKeepsAnsweringWhileFiveHundredHeadsHang) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();
  RecordFigure("binary: /health with no slow clients", Spread(ProbeHealth(server.port())));

  std::vector<std::unique_ptr<RawClient>> slow = OpenSlowClients(server.port());
  RecordFigure("binary: /health with 500 half-sent heads open", Spread(ProbeHealth(server.port())));

  // A whole MCP exchange goes through as well.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"slow","version":"0"}}})";
  std::optional<HttpReply> r = qc::testing::Exchange(
      server.port(),
      RawRequest("POST", "/mcp", {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
                 init));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200) << r->Body;

  // The slow ones got no answer: their requests are still in progress.
  int quiet = 0;
  for (auto& c : slow) quiet += c->StaysQuiet(std::chrono::milliseconds(0)) ? 1 : 0;
  EXPECT_EQ(quiet, kSlowClients);
  EXPECT_FALSE(server.Exited()) << server.Stderr();
  EXPECT_EQ(SanitizerReport(server.Stderr()), "");
}

TEST(SlowClientsTest, HalfSentHeadsAreCutOffAfterTheHeadTimeout) {
  mcp::Server server(mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 2);
  mcp::HttpOptions options;
  options.Port = "0";
  options.RequestHeadTimeout = std::chrono::milliseconds(1000);
  auto http = std::make_unique<mcp::HttpServer>(server, options);
  const qc::Status listening = http->Listen("127.0.0.1");
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  http->Start();
  const uint16_t port = http->Port();

  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> slow = OpenSlowClients(port);
  RecordFigure("in-process: /health with 500 half-sent heads open (1 s head time-out)", Spread(ProbeHealth(port)));

  // Each is closed by the server; none gets an answer first.
  int closed = 0;
  for (auto& c : slow) {
    std::string rest;
    if (c->WaitForClose(std::chrono::seconds(30), &rest) && rest.empty()) ++closed;
  }
  EXPECT_EQ(closed, kSlowClients);
  RecordFigure("in-process: all 500 half-sent heads closed after",
               Millis(std::chrono::steady_clock::now() - opened));

  // And the server still serves.
  std::optional<HttpReply> after = qc::testing::Exchange(port, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, 200);
  http.reset();
  server.Drain();
}

}  // namespace
}  // namespace qc::hardening

#pragma once

// Fake tools and resources registered by the protocol tests, so the tests
// depend on nothing but the framework itself.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "mcp/server.h"

namespace mcp::testing {

// Serves `message` in `session` as a transport would: an answer ready at
// once goes to `reply` now, a pending call's from a worker once it has run.
// Messages that are not requests reach `reply` never.
inline void HandleAndReply(Server& server, const std::shared_ptr<Session>& session, Json message,
                           std::function<void(std::string)> reply) {
  Outcome outcome = server.Handle(session, server.Look(std::move(message)));
  if (auto* answer = std::get_if<Answer>(&outcome)) {
    if (!answer->Text.empty()) reply(std::move(answer->Text));
    return;
  }
  server.Post(std::move(std::get<PendingCall>(outcome)),
              [reply = std::move(reply)](Answer answer) { reply(std::move(answer.Text)); });
}

inline ServerInfo TestInfo() { return {"quorvane-coordinator-mcp", "1.0.0"}; }

// Registered out of byte order on purpose: listing must sort.
//   tools:     "Beta", "echo", "fail", "throw", "\xc3\xa9clair"
//   resources: "Test://Z", "test://a/fails", "test://b/one", "test://c/throws"
inline void AddFakes(Server& server) {
  auto ok = [](const qc::Status& s) { ASSERT_TRUE(s.ok()) << s.error().message(); };
  ok(server.AddTool({"throw", "Always throws", Json{{"type", "object"}}},
                    [](const Json*) -> ToolResult { throw std::runtime_error("kaboom"); }));
  ok(server.AddTool({"echo", "Echoes its arguments",
                     Json::parse(R"({"type":"object","required":["text"],"properties":{"text":{"type":"string"}}})")},
                    [](const Json* args) {
                      return ToolResult{args == nullptr ? "no arguments" : "args:" + args->dump(), false};
                    }));
  ok(server.AddTool({"\xc3\xa9" "clair", "Sorts after every ASCII name", Json{{"type", "object"}}},
                    [](const Json*) { return ToolResult{"eclair", false}; }));
  ok(server.AddTool({"fail", "Always fails", Json{{"type", "object"}}},
                    [](const Json*) { return ToolResult{"\xe2\x9d\x8c Error: boom", true}; }));
  ok(server.AddTool({"Beta", "Upper case sorts first", Json{{"type", "object"}}},
                    [](const Json*) { return ToolResult{"beta", false}; }));

  ok(server.AddResource({"test://b/one", "One", "A readable record", "application/json"},
                        [](const std::string& uri) -> qc::Result<ResourceContents> {
                          return ResourceContents{uri, "application/json", "{\n  \"a\": \"<b>&\"\n}"};
                        }));
  ok(server.AddResource({"test://a/fails", "Fails", "A record that is gone", "application/json"},
                        [](const std::string&) -> qc::Result<ResourceContents> {
                          return qc::Error("human task with ID x not found")
                              .Wrap("failed to retrieve human task");
                        }));
  ok(server.AddResource({"test://c/throws", "Throws", "A broken handler", "text/plain"},
                        [](const std::string&) -> qc::Result<ResourceContents> {
                          throw std::runtime_error("read kaboom");
                        }));
  ok(server.AddResource({"Test://Z", "Zed", "Upper-case scheme", "text/plain"},
                        [](const std::string& uri) -> qc::Result<ResourceContents> {
                          return ResourceContents{uri, "text/plain", "zed"};
                        }));
}

}  // namespace mcp::testing

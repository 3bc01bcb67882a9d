#pragma once

// What the fuzz targets share: a check that stops the run with a readable
// reason (libFuzzer then keeps the input as a crash), and the fake tools that
// stand in for the real ones where only the protocol is under test.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "mcp/server.h"
#include "common/utf8.h"

namespace qc::fuzz {

// Stops the process when `ok` is false. A plain abort() is what libFuzzer
// treats as a finding; the message says which property broke.
inline void Require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "\n*** fuzz property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // Long details are cut: the input itself is saved by libFuzzer anyway.
    const size_t shown = detail.size() < 2000 ? detail.size() : 2000;
    std::fprintf(stderr, "*** detail: %.*s%s\n", static_cast<int>(shown), detail.data(),
                 shown < detail.size() ? "..." : "");
  }
  std::abort();
}

// Tools and resources with no store behind them, so the protocol layer runs
// its whole request path (dispatch, workers, replies) at full speed:
//   echo   - answers with its arguments written back as JSON
//   fail   - an error result
//   throw  - a handler that throws (the server must answer, not die)
//   test://ok, test://fails, test://throws - the same three for resources
inline void AddFakeTools(mcp::Server& server) {
  auto must = [](const qc::Status& s) { Require(s.ok(), "registering a fake", s.ok() ? "" : s.error().message()); };
  must(server.AddTool({"echo", "Writes its arguments back", mcp::Json{{"type", "object"}}},
                      [](const mcp::Json* args) {
                        return mcp::ToolResult{args == nullptr ? "none" : qc::ToCompactJson(*args), false};
                      }));
  must(server.AddTool({"fail", "Always fails", mcp::Json{{"type", "object"}}},
                      [](const mcp::Json*) { return mcp::ToolResult{"\xe2\x9d\x8c Error: boom", true}; }));
  must(server.AddTool({"throw", "Always throws", mcp::Json{{"type", "object"}}},
                      [](const mcp::Json*) -> mcp::ToolResult { throw std::runtime_error("kaboom"); }));
  must(server.AddResource({"test://ok", "Ok", "A readable record", "text/plain"},
                          [](const std::string& uri) -> qc::Result<mcp::ResourceContents> {
                            return mcp::ResourceContents{uri, "text/plain", "<b>&amp;</b>"};
                          }));
  must(server.AddResource({"test://fails", "Fails", "A record that is gone", "text/plain"},
                          [](const std::string&) -> qc::Result<mcp::ResourceContents> {
                            return qc::Error("human task with ID x not found");
                          }));
  must(server.AddResource({"test://throws", "Throws", "A broken handler", "text/plain"},
                          [](const std::string&) -> qc::Result<mcp::ResourceContents> {
                            throw std::runtime_error("read kaboom");
                          }));
}

}  // namespace qc::fuzz

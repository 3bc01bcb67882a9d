#pragma once

// What the fuzz targets share: a check that stops the run with a readable
// reason (libFuzzer then keeps the input as a crash), and the fake tools that
// stand in for the real ones where only the protocol is under test.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json_writer.h"
#include "server.h"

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

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
inline bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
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

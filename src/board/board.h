#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "board/bounded_answer.h"
#include "board/change_watcher.h"
#include "mcp/transport/auth_throttle.h"
#include "mcp/transport/http_route.h"
#include "mcp/worker_pool.h"
#include "storage/knowledge/knowledge_storage.h"
#include "storage/tasks/task_storage.h"

namespace qc::board {

inline constexpr const char* kBoardPrefix = "/board/";

struct BoardOptions {
  // Origins accepted besides the loopback ones, as for /mcp.
  std::vector<std::string> AllowedOrigins;
  // When set, every API request needs it (Bearer header or the board's
  // cookie); when empty, only clients on this machine are answered.
  std::string AuthToken;
  // Larger bodies get 413 before they are parsed. A note of 5000 characters
  // fits many times over, however it is escaped.
  size_t MaxBodyBytes = 256 * 1024;
  // Counts wrong tokens per client address, shared with /mcp so guesses
  // cannot be spread over both doors. Null: the board keeps its own.
  std::shared_ptr<mcp::AuthThrottle> Throttle = nullptr;
  // Threads for store calls: they block, so never on the network threads.
  size_t WorkerThreads = 4;
  // The most one JSON answer holds; a page of records stops early rather
  // than pass it (see bounded_answer.h).
  size_t MaxAnswerBytes = kMaxAnswerBytes;
  // What each text keeps in a record too large for an answer of its own.
  size_t CutTextBytes = kCutTextBytes;
};

// The people's board: its page, and the JSON API under /board/api/ that the
// page uses and scripts may call. Reads and writes go through the same store
// interfaces, note rules and search as the MCP tools.
class Board {
 public:
  Board(TaskStorage& tasks, KnowledgeStorage& knowledge, ChangeWatcher& watcher, BoardOptions options);
  ~Board();  // Finishes the store calls in flight.
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The route to hand to the HTTP server.
  mcp::HttpRoute Route();

  // Serves one request under kBoardPrefix (or the prefix without its slash).
  void Serve(const std::shared_ptr<mcp::HttpExchange>& exchange);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::board

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/jsonrpc.h"
#include "common/result.h"
#include "mcp/server.h"

namespace mcp {

// Revisions are dates, so text order is time order.
inline constexpr std::string_view kFirstRevisionWithoutBatches = "2025-06-18";

// How a payload reached the server; it decides what a refusal does and how
// the answers are packed, which clients of each transport have always seen:
// - kStream (stdio): one message or batch per line. A refused payload ends
//   the session, except a batch with too many messages, which gets one error
//   with a null id. A batch is answered as an array, whatever it holds. The
//   batch gate reads the session's revision (the newest before initialize).
// - kPost (the body of one HTTP POST): a refused payload is answered with
//   status 400 and the refusal's text, and every message is checked against
//   the method table before any is served. Several requests are answered as
//   an array, a lone request (even inside a batch) by its answer alone. The
//   batch gate reads the revision the request announces.
enum class Carrier { kStream, kPost };

// Why a payload is not served at all.
struct Refusal {
  // Over kStream: true when the session goes on after `answer` is written;
  // false when it ends with `error`. Over kPost: always false, and `error`'s
  // message is the text of the 400.
  bool GoesOn = false;
  qc::Error Error{""};
  std::string Answer;
};

// One decoded, checked JSON-RPC payload: a message or a batch of them. The
// JSON-RPC rules a transport would otherwise repeat (message kinds, empty
// and oversized batches, the revision that forbids batches, joining the
// answers to a batch) live here; transports only read, write and time out.
class Payload {
 public:
  // Decodes `text` (one framed message of the carrier) and checks it whole;
  // nothing of a refused payload is served. `revision` is the revision the
  // batch gate reads (see Carrier).
  static std::variant<Payload, Refusal> Read(std::string_view text, Carrier carrier, std::string_view revision,
                                             const Server& server);

  // How many of its messages are requests, so wait for an answer.
  size_t Requests() const { return ids_.size(); }
  // Whether one of its requests is initialize.
  bool Initializes() const { return initializes_; }

  // Hands every message to `server` in payload order. Once every request has
  // its answer, `done` gets the one text to write: the lone answer, or the
  // joined array within the bounds of BatchAnswers. `done` is never called
  // for a payload without requests; it may run on this thread before Serve
  // returns or later on a worker, exactly once. An empty text means no
  // answer could be built (out of memory).
  //
  // `deferred`, when given, takes the slow part of the first request that
  // has one (a tool call or resource read) instead of the worker pool, for
  // the caller to run on its own thread once Serve has returned (see
  // Server::Handle); the slow parts of later requests go to the pool.
  void Serve(Server& server, const std::shared_ptr<Session>& session, std::function<void(std::string)> done,
             std::function<void()>* deferred = nullptr) &&;

 private:
  Carrier carrier_ = Carrier::kStream;
  bool batch_ = false;
  bool initializes_ = false;
  std::vector<Json> messages_;
  std::vector<MessageKind> kinds_;
  std::vector<Json> ids_;  // of the requests, in payload order
};

}  // namespace mcp

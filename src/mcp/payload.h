#pragma once

#include <cstddef>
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

// How a transport wants its payloads read and answered: what clients of each
// transport have always seen, stated as data so that this layer knows no
// transport. The transports own the two sets in use
// (mcp/transport/payload_rules.h).
struct PayloadRules {
  // The first words of a refusal of the payload's text and shape
  // ("malformed payload"); a refusal of a message inside it says why after
  // `MalformedPrefix` ("" or "malformed payload: ").
  const char* UndecodableText;
  const char* MalformedPrefix;
  const char* EmptyBatchText;
  // The revision gate (no batches from 2025-06-18 on) is looked at before
  // the batch's shape (stdio) or after it (HTTP).
  bool RevisionBeforeShape;
  // A batch past kMaxBatchMessages is answered with one error (null id) and
  // the reading goes on, instead of refusing the payload.
  bool OversizedBatchGoesOn;
  // Every message is checked against the method table before any is served
  // (unknown method, missing id or params): such a payload is refused whole.
  bool RefusesUnservableRequests;
  // One body per payload: several requests are answered as an array, a lone
  // one (even inside a batch) by its answer alone and within the answer
  // budget, and an answer that could not be built loses the whole body.
  // Otherwise a batch is answered as an array whatever it holds, and a lone
  // answer is written as it comes.
  bool OneBodyPerPayload;
};

// Why a payload is not served at all.
struct Refusal {
  // True when the reading goes on after `answer` is written (only with
  // OversizedBatchGoesOn); false when the payload is refused with `error`.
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
  // Decodes `text` (one framed payload) and checks it whole; nothing of a
  // refused payload is served. `revision` is the revision the batch gate
  // reads (the newest session revision when empty: before initialize).
  static std::variant<Payload, Refusal> Read(std::string_view text, const PayloadRules& rules,
                                             std::string_view revision, const Server& server);

  // How many of its messages are requests, so wait for an answer.
  size_t Requests() const { return ids_.size(); }
  // Whether one of its requests is initialize.
  bool Initializes() const { return initializes_; }

  // Hands every message to `server` in payload order and gives the one
  // answer to write: the lone answer, or the joined array within the bounds
  // of BatchAnswers; an empty answer for a payload without requests. When a
  // request has a slow part (a tool call, a resource read), the answer is a
  // PendingCall that the transport runs or posts; the slow parts of a batch
  // run one after another in it, and their answers are joined with the rest.
  Outcome Serve(Server& server, const std::shared_ptr<Session>& session) &&;

 private:
  const PayloadRules* rules_ = nullptr;
  bool batch_ = false;
  bool initializes_ = false;
  std::vector<Inbound> messages_;  // each looked up in the method table once
  std::vector<MessageKind> kinds_;
  std::vector<Json> ids_;  // of the requests, in payload order
};

}  // namespace mcp

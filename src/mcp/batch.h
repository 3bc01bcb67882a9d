#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "common/result.h"
#include "mcp/server.h"

namespace mcp {

// Bounds that keep one client message from taking the whole process down:
// a batch is refused past kMaxBatchMessages, and the answers to one batch
// (over HTTP, to one POST) keep at most kMaxAnswerBytes between them.
inline constexpr size_t kMaxBatchMessages = 1000;
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// Fails with "batch too large" when `messages` is past kMaxBatchMessages.
qc::Status CheckBatchSize(size_t messages);

// Collects the answers to the requests of one batch, or of one lone
// request, as workers hand them in (in any order), and joins them in the
// order of the requests. Not thread-safe: callers serialise Put and Take.
//
// The answers kept stay within `budget` bytes (with one separator each) at
// every moment. When they would not, the longest run of requests from the
// start of the batch whose answers fit keeps them; every request after it
// is answered with the JSON-RPC error "response too large" instead, and its
// answer is dropped as soon as that is known.
class BatchAnswers {
 public:
  // `ids` are the ids of the requests, in batch order. `array`: the text is
  // a JSON array (a batch); otherwise `ids` holds one id and the text is its
  // answer alone.
  BatchAnswers(std::vector<Json> ids, bool array, size_t budget = kMaxAnswerBytes);

  // Takes the answer of the `slot`th request; one that could not be built
  // (Answer::Lost) stands as an internal error. True once every request has
  // its answer.
  bool Put(size_t slot, Answer answer);

  // The joined text, once every answer is in. May throw std::bad_alloc.
  std::string Take();

  size_t size() const { return ids_.size(); }

 private:
  std::vector<Json> ids_;
  std::vector<std::string> answers_;
  bool array_;
  size_t budget_;
  size_t remaining_;
  size_t stored_ = 0;  // bytes of the answers kept, separators included
  size_t cut_;         // the first request whose answer is not kept
};

// The answer to request `id` when nothing better could be built; never
// throws, and falls back to the empty text (the caller's answer is then
// lost, kOutOfMemory) when even this fails.
std::string InternalErrorResponse(const Json& id, std::string_view text) noexcept;

}  // namespace mcp

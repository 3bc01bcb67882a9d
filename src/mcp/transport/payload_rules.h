#pragma once

// How each transport has its payloads read and answered (mcp/payload.h),
// kept with the transports so the protocol layer knows none of them.

#include "mcp/payload.h"

namespace mcp {

// stdio: one message or batch per line. A refused payload ends the session,
// except a batch with too many messages, which gets one error with a null
// id. A batch is answered as an array, whatever it holds.
inline constexpr PayloadRules kStreamPayloadRules{
    .UndecodableText = "undecodable message",
    .MalformedPrefix = "",
    .EmptyBatchText = "invalid JSON-RPC batch: empty array",
    .RevisionBeforeShape = true,
    .OversizedBatchGoesOn = true,
    .RefusesUnservableRequests = false,
    .OneBodyPerPayload = false,
};

// The body of one HTTP POST: a refused payload is answered with status 400
// and the refusal's text, and every message is checked against the method
// table before any is served. Several requests are answered as an array, a
// lone request (even inside a batch) by its answer alone.
inline constexpr PayloadRules kPostPayloadRules{
    .UndecodableText = "malformed payload",
    .MalformedPrefix = "malformed payload: ",
    .EmptyBatchText = "malformed payload: empty batch",
    .RevisionBeforeShape = false,
    .OversizedBatchGoesOn = false,
    .RefusesUnservableRequests = true,
    .OneBodyPerPayload = true,
};

}  // namespace mcp

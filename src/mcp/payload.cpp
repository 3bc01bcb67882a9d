#include "mcp/payload.h"

#include <utility>

#include "mcp/batch.h"
#include "json/json_reader.h"

namespace mcp {

namespace {

Refusal Ends(qc::Error error) { return Refusal{false, std::move(error), {}}; }

Refusal Malformed(const PayloadRules& rules, const qc::Error& error) {
  return Ends(*rules.MalformedPrefix == '\0' ? error : qc::Error(rules.MalformedPrefix + error.message()));
}

qc::Error BatchForbidden(std::string_view revision) {
  return qc::Error("JSON-RPC batching is not supported in " + std::string(kFirstRevisionWithoutBatches) +
                   " and later (request version: " + std::string(revision) + ")");
}

// The one text for the answers of one payload, in the order of its requests.
// `lostEndsAll`: an answer that could not be built loses the whole payload's
// answer (over HTTP the connection closes) instead of standing as an
// internal error in its place.
Answer Join(std::vector<Json> ids, bool array, bool lostEndsAll, std::vector<Answer> answers) {
  BatchAnswers joined(std::move(ids), array);
  for (size_t slot = 0; slot < answers.size(); ++slot) {
    if (answers[slot].Lost() && lostEndsAll) return Answer{{}, qc::ErrorCode::kOutOfMemory};
    joined.Put(slot, std::move(answers[slot]));
  }
  return Answer{joined.Take(), std::nullopt};
}

}  // namespace

std::variant<Payload, Refusal> Payload::Read(std::string_view text, const PayloadRules& rules,
                                             std::string_view revision, const Server& server) {
  qc::Result<Json> parsed = qc::ParseJson(text);
  if (!parsed) return Ends(parsed.error().Wrap(rules.UndecodableText));
  Payload p;
  p.rules_ = &rules;
  p.batch_ = parsed->is_array();
  // Before initialize a session stands at the revision it would get by
  // default, the newest, so a batch is refused there too.
  std::string_view gate = revision;
  if (gate.empty()) gate = kLatestProtocolVersion;
  const bool forbidden = p.batch_ && gate >= kFirstRevisionWithoutBatches;
  if (forbidden && rules.RevisionBeforeShape) return Ends(BatchForbidden(gate));
  if (p.batch_) {
    if (parsed->empty()) return Ends(qc::Error(rules.EmptyBatchText));
    if (qc::Status s = CheckBatchSize(parsed->size()); !s) {
      if (rules.OversizedBatchGoesOn) {
        return Refusal{true, s.error(), ErrorResponse(Json(), kInvalidRequest, s.error().message())};
      }
      return Ends(s.error());
    }
    p.messages_.reserve(parsed->size());
    for (Json& m : *parsed) p.messages_.push_back(server.Look(std::move(m)));
  } else {
    p.messages_.push_back(server.Look(std::move(*parsed)));
  }
  p.kinds_.reserve(p.messages_.size());
  for (const Inbound& m : p.messages_) {
    qc::Result<MessageKind> kind = ClassifyMessage(m.Message);
    if (!kind) return Malformed(rules, kind.error());
    p.kinds_.push_back(*kind);
  }
  if (forbidden) return Ends(BatchForbidden(gate));
  for (size_t i = 0; i < p.messages_.size(); ++i) {
    // Notifications too: one naming a request-only method lacks its id.
    if (rules.RefusesUnservableRequests) {
      if (std::optional<std::string> problem = server.RequestProblem(p.messages_[i])) return Ends(qc::Error(*problem));
    }
    if (p.kinds_[i] != MessageKind::kRequest) continue;
    Json& message = p.messages_[i].Message;
    p.ids_.push_back(message["id"]);
    auto method = message.find("method");
    if (method != message.end() && *method == "initialize") p.initializes_ = true;
  }
  return p;
}

Outcome Payload::Serve(Server& server, const std::shared_ptr<Session>& session) && {
  const bool post = rules_->OneBodyPerPayload;
  const bool array = post ? ids_.size() > 1 : batch_;
  std::vector<Outcome> outcomes;
  outcomes.reserve(ids_.size());
  for (size_t i = 0; i < messages_.size(); ++i) {
    Outcome outcome = server.Handle(session, std::move(messages_[i]));
    if (kinds_[i] == MessageKind::kRequest) outcomes.push_back(std::move(outcome));
  }
  if (outcomes.empty()) return Answer{};
  // A lone answer on a stream is written as it comes; in one body it too
  // keeps within the answer budget.
  if (!array && !post) return std::move(outcomes.front());

  std::vector<PendingCall> calls;
  std::vector<size_t> slots;  // the request each call answers
  std::vector<Answer> answers(outcomes.size());
  for (size_t slot = 0; slot < outcomes.size(); ++slot) {
    if (auto* pending = std::get_if<PendingCall>(&outcomes[slot])) {
      calls.push_back(std::move(*pending));
      slots.push_back(slot);
    } else {
      answers[slot] = std::move(std::get<Answer>(outcomes[slot]));
    }
  }
  if (calls.empty()) {
    try {
      return Join(std::move(ids_), array, post, std::move(answers));
    } catch (...) {
      return Answer{{}, qc::ErrorCode::kOutOfMemory};
    }
  }
  return PendingCall::Sequence(
      std::move(calls), [ids = std::move(ids_), array, post, slots = std::move(slots),
                         answers = std::move(answers)](std::vector<Answer> called) mutable {
        for (size_t k = 0; k < called.size(); ++k) answers[slots[k]] = std::move(called[k]);
        return Join(std::move(ids), array, post, std::move(answers));
      });
}

}  // namespace mcp

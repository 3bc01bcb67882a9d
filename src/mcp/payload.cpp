#include "mcp/payload.h"

#include <mutex>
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

// The answers to one payload, handed in by workers in any order; the last one
// in writes them all.
class Collector {
 public:
  // `emptyEndsAll`: an answer that could not be built loses the whole
  // payload's answer (over HTTP the connection closes) instead of standing
  // as an internal error in its place.
  Collector(std::vector<Json> ids, bool array, bool emptyEndsAll, std::function<void(std::string)> done)
      : answers_(std::move(ids), array), emptyEndsAll_(emptyEndsAll), done_(std::move(done)) {}

  // Never throws: out of memory, the payload's answer is the empty text.
  void Put(size_t slot, std::string answer) noexcept {
    std::string text;
    try {
      std::lock_guard lock(mu_);
      if (finished_) return;
      if (answer.empty() && emptyEndsAll_) {
        finished_ = true;
      } else {
        if (!answers_.Put(slot, std::move(answer))) return;
        finished_ = true;
        text = answers_.Take();
      }
    } catch (...) {
      text.clear();
    }
    try {
      done_(std::move(text));
    } catch (...) {
    }
  }

 private:
  std::mutex mu_;
  BatchAnswers answers_;
  bool finished_ = false;
  const bool emptyEndsAll_;
  std::function<void(std::string)> done_;
};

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
    for (Json& m : *parsed) p.messages_.push_back(std::move(m));
  } else {
    p.messages_.push_back(std::move(*parsed));
  }
  p.kinds_.reserve(p.messages_.size());
  for (const Json& m : p.messages_) {
    qc::Result<MessageKind> kind = ClassifyMessage(m);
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
    p.ids_.push_back(p.messages_[i]["id"]);
    auto method = p.messages_[i].find("method");
    if (method != p.messages_[i].end() && *method == "initialize") p.initializes_ = true;
  }
  return p;
}

void Payload::Serve(Server& server, const std::shared_ptr<Session>& session, std::function<void(std::string)> done,
                    std::function<void()>* deferred) && {
  const bool post = rules_->OneBodyPerPayload;
  const bool array = post ? ids_.size() > 1 : batch_;
  // A lone answer on a stream is written as it comes; in one body it too
  // keeps within the answer budget.
  std::shared_ptr<Collector> collector;
  if (array || (post && !ids_.empty())) {
    collector = std::make_shared<Collector>(std::move(ids_), array, post, std::move(done));
  }
  size_t slot = 0;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (kinds_[i] != MessageKind::kRequest) {
      server.Handle(session, std::move(messages_[i]), [](std::string) {});
      continue;
    }
    std::function<void(std::string)> reply;
    if (collector) {
      reply = [collector, slot](std::string answer) { collector->Put(slot, std::move(answer)); };
      ++slot;
    } else {
      reply = std::move(done);
    }
    std::function<void()>* slowPart = deferred != nullptr && !*deferred ? deferred : nullptr;
    server.Handle(session, std::move(messages_[i]), std::move(reply), slowPart);
  }
}

}  // namespace mcp

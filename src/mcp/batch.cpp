#include "mcp/batch.h"

#include <utility>

namespace mcp {

qc::Status CheckBatchSize(size_t messages) {
  if (messages > kMaxBatchMessages) return qc::Error("batch too large");
  return qc::Status::Ok();
}

std::string InternalErrorResponse(const Json& id, std::string_view text) noexcept {
  try {
    return ErrorResponse(id, kInternalError, text);
  } catch (...) {
  }
  try {
    // A long id or text may be what could not be copied.
    return ErrorResponse(id, kInternalError, "internal error");
  } catch (...) {
  }
  return {};
}

BatchAnswers::BatchAnswers(std::vector<Json> ids, bool array, size_t budget)
    : ids_(std::move(ids)),
      answers_(ids_.size()),
      array_(array),
      budget_(budget),
      remaining_(ids_.size()),
      cut_(ids_.size()) {}

bool BatchAnswers::Put(size_t slot, Answer built) {
  if (slot >= answers_.size() || remaining_ == 0) return remaining_ == 0;
  --remaining_;
  if (slot >= cut_) return remaining_ == 0;
  std::string answer = std::move(built.Text);
  if (built.Lost()) answer = InternalErrorResponse(ids_[slot], "internal error: no answer could be built");
  stored_ += answer.size() + 1;
  answers_[slot] = std::move(answer);
  // Drop answers from the end of the batch until the rest fit. Whatever is
  // dropped, the requests from it on cannot all keep theirs: every answer
  // still kept comes before it.
  while (stored_ > budget_ && cut_ > 0) {
    size_t last = cut_ - 1;
    while (last > 0 && answers_[last].empty()) --last;
    stored_ -= answers_[last].empty() ? 0 : answers_[last].size() + 1;
    std::string().swap(answers_[last]);
    cut_ = last;
  }
  return remaining_ == 0;
}

std::string BatchAnswers::Take() {
  // Requests past the cut get an error in place of the answer dropped.
  for (size_t i = cut_; i < answers_.size(); ++i) answers_[i] = ErrorResponse(ids_[i], kInternalError, "response too large");
  if (!array_) return answers_.empty() ? std::string() : std::move(answers_[0]);
  size_t size = answers_.size() + 1;
  for (const std::string& a : answers_) size += a.size();
  std::string text;
  text.reserve(size);
  text.push_back('[');
  for (size_t i = 0; i < answers_.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(answers_[i]);
  }
  text.push_back(']');
  return text;
}

}  // namespace mcp

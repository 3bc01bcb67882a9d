#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/knowledge/knowledge_records.h"

namespace qc {

// Simple Unicode lower-case mapping, code point by code point. Invalid UTF-8
// bytes are kept as they are.
std::string LowerCase(std::string_view s);

// Scores a lower-cased query against a lower-cased text:
// 1.0 equal; 0.7 substring; else 0.5 * matched query words / query words,
// words being maximal runs of non-White_Space code points; 0 with no words.
double calculateSimilarity(std::string_view query, std::string_view text);

// The second search path, shared by every backend: scores each entry of the
// collection, keeps scores > 0, sorts highest first, applies limit (> 0).
std::vector<QueryResult> fallbackQuery(std::vector<KnowledgeEntry> entries, std::string_view query,
                                       int64_t limit);

// The second path in pieces, for a store that scores entries as it reads
// them instead of holding the whole collection first. fallbackQuery is
// exactly: Score each entry's text in order, keep the entries scoring > 0,
// then RankResults.
class FallbackScorer {
 public:
  // `query` as the caller gave it; it is lower-cased here, once.
  explicit FallbackScorer(std::string_view query);
  ~FallbackScorer();
  FallbackScorer(const FallbackScorer&) = delete;
  FallbackScorer& operator=(const FallbackScorer&) = delete;

  // calculateSimilarity of the lower-cased query and the lower-cased `text`.
  double Score(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Highest score first, equal scores in the order given; then cut to `limit`
// when it is > 0.
void RankResults(std::vector<QueryResult>& results, int64_t limit);

}  // namespace qc

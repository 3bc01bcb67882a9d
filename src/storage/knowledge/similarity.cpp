#include "storage/knowledge/similarity.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace qc {
namespace {

struct LowerRun {
  uint32_t First;
  uint32_t Last;
  int32_t Delta;
  uint32_t Stride;
};

constexpr LowerRun kLowerRuns[] = {
#include "storage/knowledge/lowercase_table.inc"
};

uint32_t SimpleLower(uint32_t cp) {
  // Most text is ASCII; skip the search for it.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* end = std::end(kLowerRuns);
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, cp,
                                    [](uint32_t c, const LowerRun& r) { return c < r.First; });
  if (it == std::begin(kLowerRuns)) return cp;
  --it;
  if (cp > it->Last || (cp - it->First) % it->Stride != 0) return cp;
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + it->Delta);
}

// Calls `visit` with each maximal run of code points that are not
// White_Space, in order, until it returns false. Bytes that are not
// well-formed UTF-8 count as word characters.
template <typename Visit>
void ForEachWord(std::string_view s, Visit visit) {
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const utf8::CodePoint cp = utf8::Decode(s, i);
    if (utf8::IsWhiteSpace(cp.Value)) {
      if (start != std::string_view::npos && !visit(s.substr(start, i - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += cp.Length;
  }
  if (start != std::string_view::npos) visit(s.substr(start));
}

// Appends the simple lower-case form of `s` to `out`.
void AppendLowerCase(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the bulk of any text, in one tight loop.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      const size_t base = out.size();
      out.resize(base + (run - i));
      char* d = out.data() + base;
      for (size_t k = i; k < run; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[k]);
        *d++ = static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + 32 : b);
      }
      i = run;
      continue;
    }
    const utf8::CodePoint cp = utf8::Decode(s, i);
    const uint32_t lower = cp.Valid ? SimpleLower(cp.Value) : cp.Value;
    if (lower == cp.Value) {
      // Unchanged, or a malformed byte, which is kept as it is.
      out.append(s.substr(i, cp.Length));
    } else {
      utf8::Append(out, lower);
    }
    i += cp.Length;
  }
}

// A lower-cased query prepared once for scoring many texts: its words (with
// repeats, which count each time) and the distinct ones among them. Scoring
// a text allocates nothing.
class QueryScorer {
 public:
  // `query` must outlive the scorer.
  explicit QueryScorer(std::string_view query) : query_(query) {
    ForEachWord(query, [this](std::string_view w) {
      ++words_;
      auto it = std::find(distinct_.begin(), distinct_.end(), w);
      if (it == distinct_.end()) {
        distinct_.push_back(w);
        repeats_.push_back(1);
      } else {
        ++repeats_[static_cast<size_t>(it - distinct_.begin())];
      }
      return true;
    });
    found_.resize(distinct_.size());
  }

  // calculateSimilarity(query, text), both already lower-cased.
  double Score(std::string_view text) {
    if (query_ == text) return 1.0;
    if (text.find(query_) != std::string_view::npos) return 0.7;
    return WordScore(text);
  }

  // The word-overlap part alone.
  double WordScore(std::string_view text) {
    if (words_ == 0) return 0;
    // A query word can equal a word of the text only where it occurs in the
    // text, so a text holding none of them scores 0 without being split:
    // the common case when the fallback scans a whole collection.
    bool occurs = false;
    for (std::string_view w : distinct_) {
      if (text.find(w) != std::string_view::npos) {
        occurs = true;
        break;
      }
    }
    if (!occurs) return 0;
    std::fill(found_.begin(), found_.end(), 0);
    size_t left = distinct_.size();
    ForEachWord(text, [&](std::string_view w) {
      for (size_t k = 0; k < distinct_.size(); ++k) {
        if (!found_[k] && distinct_[k] == w) {
          found_[k] = 1;
          --left;
          break;
        }
      }
      return left > 0;  // every query word seen: the rest cannot add
    });
    size_t matched = 0;
    for (size_t k = 0; k < distinct_.size(); ++k) {
      if (found_[k]) matched += repeats_[k];
    }
    return 0.5 * (static_cast<double>(matched) / static_cast<double>(words_));
  }

 private:
  std::string_view query_;
  size_t words_ = 0;
  std::vector<std::string_view> distinct_;
  std::vector<size_t> repeats_;
  std::vector<char> found_;
};

}  // namespace

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLowerCase(out, s);
  return out;
}

double calculateSimilarity(std::string_view query, std::string_view text) {
  // The cheap answers first: preparing the query's words allocates.
  if (query == text) return 1.0;
  if (text.find(query) != std::string_view::npos) return 0.7;
  return QueryScorer(query).WordScore(text);
}

struct FallbackScorer::Impl {
  explicit Impl(std::string_view query) : LowerQuery(LowerCase(query)), Scorer(LowerQuery) {}
  const std::string LowerQuery;
  QueryScorer Scorer;     // views into LowerQuery
  std::string LowerText;  // one buffer for every text scored
};

FallbackScorer::FallbackScorer(std::string_view query) : impl_(std::make_unique<Impl>(query)) {}
FallbackScorer::~FallbackScorer() = default;

double FallbackScorer::Score(std::string_view text) {
  impl_->LowerText.clear();
  AppendLowerCase(impl_->LowerText, text);
  return impl_->Scorer.Score(impl_->LowerText);
}

void RankResults(std::vector<QueryResult>& results, int64_t limit) {
  // Equal scores keep the order the entries came in, so results are repeatable.
  std::stable_sort(results.begin(), results.end(),
                   [](const QueryResult& a, const QueryResult& b) { return a.Score > b.Score; });
  if (limit > 0 && static_cast<uint64_t>(limit) < results.size()) {
    results.resize(static_cast<size_t>(limit));
  }
}

std::vector<QueryResult> fallbackQuery(std::vector<KnowledgeEntry> entries, std::string_view query,
                                       int64_t limit) {
  FallbackScorer scorer(query);
  std::vector<QueryResult> results;
  for (KnowledgeEntry& entry : entries) {
    double score = scorer.Score(entry.Text);
    if (score > 0) results.push_back(QueryResult{std::move(entry), score});
  }
  RankResults(results, limit);
  return results;
}

}  // namespace qc

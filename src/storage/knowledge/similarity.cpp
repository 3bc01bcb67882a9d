#include "similarity.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace qc {
namespace {

struct LowerRun {
  uint32_t first;
  uint32_t last;
  int32_t delta;
  uint32_t stride;
};

constexpr LowerRun kLowerRuns[] = {
#include "lowercase_table.inc"
};

uint32_t SimpleLower(uint32_t cp) {
  // Most text is ASCII; skip the search for it.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* end = std::end(kLowerRuns);
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, cp,
                                    [](uint32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  --it;
  if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + it->delta);
}

// Decodes one well-formed UTF-8 sequence at s[i]. Returns its length, or 0
// when the bytes there are not well-formed (the caller then treats one byte as
// opaque), so arbitrary bytes pass through unchanged.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsWhiteSpace(uint32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Maximal runs of code points that are not White_Space. Bytes that are not
// well-formed UTF-8 count as word characters.
std::vector<std::string_view> SplitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, i, cp);
    bool space = len != 0 && IsWhiteSpace(cp);
    if (len == 0) len = 1;
    if (space) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

}  // namespace

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    uint32_t lower = SimpleLower(cp);
    if (lower == cp) {
      out.append(s.substr(i, len));
    } else {
      AppendUtf8(out, lower);
    }
    i += len;
  }
  return out;
}

double calculateSimilarity(std::string_view query, std::string_view text) {
  if (query == text) return 1.0;
  if (text.find(query) != std::string_view::npos) return 0.7;
  std::vector<std::string_view> queryWords = SplitWords(query);
  if (queryWords.empty()) return 0;
  std::vector<std::string_view> textWordList = SplitWords(text);
  std::unordered_set<std::string_view> textWords(textWordList.begin(), textWordList.end());
  // Each query word counts on its own, repeats included.
  size_t matched = 0;
  for (std::string_view w : queryWords) {
    if (textWords.count(w) != 0) ++matched;
  }
  return 0.5 * (static_cast<double>(matched) / static_cast<double>(queryWords.size()));
}

std::vector<QueryResult> fallbackQuery(std::vector<KnowledgeEntry> entries, std::string_view query,
                                       int64_t limit) {
  std::string lowerQuery = LowerCase(query);
  std::vector<QueryResult> results;
  for (KnowledgeEntry& entry : entries) {
    double score = calculateSimilarity(lowerQuery, LowerCase(entry.Text));
    if (score > 0) results.push_back(QueryResult{std::move(entry), score});
  }
  // Equal scores keep the order the entries came in, so results are repeatable.
  std::stable_sort(results.begin(), results.end(),
                   [](const QueryResult& a, const QueryResult& b) { return a.Score > b.Score; });
  if (limit > 0 && static_cast<uint64_t>(limit) < results.size()) {
    results.resize(static_cast<size_t>(limit));
  }
  return results;
}

}  // namespace qc

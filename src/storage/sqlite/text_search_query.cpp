#include "storage/sqlite/text_search_query.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/knowledge/similarity.h"
#include "common/utf8.h"

namespace qc::sqlite {
namespace {

// The classic English stop-word list of text search engines.
constexpr std::string_view kStopWords[] = {
    "a",          "about",   "above",    "after",      "again",    "against", "all",      "am",
    "an",         "and",     "any",      "are",        "aren't",   "as",      "at",       "be",
    "because",    "been",    "before",   "being",      "below",    "between", "both",     "but",
    "by",         "can",     "can't",    "cannot",     "could",    "couldn't", "did",     "didn't",
    "do",         "does",    "doesn't",  "doing",      "don't",    "down",    "during",   "each",
    "few",        "for",     "from",     "further",    "had",      "hadn't",  "has",      "hasn't",
    "have",       "haven't", "having",   "he",         "he'd",     "he'll",   "he's",     "her",
    "here",       "here's",  "hers",     "herself",    "him",      "himself", "his",      "how",
    "how's",      "i",       "i'd",      "i'll",       "i'm",      "i've",    "if",       "in",
    "into",       "is",      "isn't",    "it",         "it's",     "its",     "itself",   "just",
    "let's",      "me",      "more",     "most",       "mustn't",  "my",      "myself",   "no",
    "nor",        "not",     "now",      "of",         "off",      "on",      "once",     "only",
    "or",         "other",   "ought",    "our",        "ours",     "ourselves", "out",    "over",
    "own",        "same",    "shan't",   "she",        "she'd",    "she'll",  "she's",    "should",
    "shouldn't",  "so",      "some",     "such",       "than",     "that",    "that's",   "the",
    "their",      "theirs",  "them",     "themselves", "then",     "there",   "there's",  "these",
    "they",       "they'd",  "they'll",  "they're",    "they've",  "this",    "those",    "through",
    "to",         "too",     "under",    "until",      "up",       "very",    "was",      "wasn't",
    "we",         "we'd",    "we'll",    "we're",      "we've",    "were",    "weren't",  "what",
    "what's",     "when",    "when's",   "where",      "where's",  "which",   "while",    "who",
    "who's",      "whom",    "why",      "why's",      "will",     "with",    "won't",    "would",
    "wouldn't",   "you",     "you'd",    "you'll",     "you're",   "you've",  "your",     "yours",
    "yourself",   "yourselves",
};

using utf8::IsWhiteSpace;

// The code point at s[i] and its length; a byte that does not begin a
// well-formed sequence is one U+FFFD, which is a word character.
size_t NextCodePoint(std::string_view s, size_t i, uint32_t& cp) {
  const utf8::CodePoint decoded = utf8::Decode(s, i);
  cp = decoded.Value;
  return decoded.Length;
}

bool IsAsciiAlnum(uint32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Word characters: ASCII letters and digits and everything beyond ASCII that
// is not white space. ASCII punctuation separates words. Non-ASCII
// punctuation stays in the word here; the index's tokenizer splits it out of
// the quoted string later, which still finds the same texts.
bool IsWordChar(uint32_t cp) { return cp >= 0x80 ? !IsWhiteSpace(cp) : IsAsciiAlnum(cp); }

struct Parsed {
  std::vector<std::string> Words;
  std::vector<std::string> NegatedWords;
  std::vector<std::string> Phrases;
  std::vector<std::string> NegatedPhrases;
};

// Splits plain text (no operators) into words; an apostrophe inside a word
// belongs to it ("don't"), so contractions can be matched as stop words.
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    while (!word.empty() && word.back() == '\'') word.pop_back();
    if (!word.empty()) words.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = NextCodePoint(s, i, cp);
    if (IsWordChar(cp)) {
      word.append(s.substr(i, len));
    } else if (cp == '\'' && !word.empty()) {
      word.push_back('\'');
    } else {
      flush();
    }
    i += len;
  }
  flush();
  return words;
}

Parsed Parse(std::string_view q) {
  Parsed out;
  std::string word;
  bool wordNegated = false;
  bool atTokenStart = true;  // start of input or just after white space
  bool negateNext = false;
  auto flushWord = [&] {
    for (std::string& w : SplitWords(word)) (wordNegated ? out.NegatedWords : out.Words).push_back(std::move(w));
    word.clear();
    wordNegated = false;
  };
  size_t i = 0;
  while (i < q.size()) {
    uint32_t cp;
    size_t len = NextCodePoint(q, i, cp);
    if (cp == '"') {
      flushWord();
      // A phrase runs to the next quote, or to the end of an unclosed one.
      size_t end = q.find('"', i + 1);
      std::string_view phrase = q.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      if (!SplitWords(phrase).empty()) (negateNext ? out.NegatedPhrases : out.Phrases).emplace_back(phrase);
      negateNext = false;
      atTokenStart = false;
      i = end == std::string_view::npos ? q.size() : end + 1;
      continue;
    }
    if (IsWhiteSpace(cp)) {
      flushWord();
      negateNext = false;
      atTokenStart = true;
    } else if (cp == '-' && word.empty() && atTokenStart) {
      negateNext = true;
      atTokenStart = false;
    } else if (IsWordChar(cp) || (cp == '\'' && !word.empty())) {
      if (word.empty()) wordNegated = negateNext;
      negateNext = false;
      word.append(q.substr(i, len));
      atTokenStart = false;
    } else {
      // Other punctuation (a '-' inside a word included) separates words.
      flushWord();
      negateNext = false;
      atTokenStart = false;
    }
    i += len;
  }
  flushWord();
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool IsStop(const std::string& word) {
  const std::string lower = LowerCase(word);
  // A typographic apostrophe spells the same contraction.
  constexpr std::string_view kTypographic = "\u2019";
  if (lower.find(kTypographic) == std::string::npos) return IsStopWord(lower);
  std::string plain;
  plain.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    if (lower.compare(i, kTypographic.size(), kTypographic) == 0) {
      plain.push_back('\'');
      i += kTypographic.size();
    } else {
      plain.push_back(lower[i++]);
    }
  }
  return IsStopWord(plain);
}

void AddUnique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

bool IsStopWord(std::string_view lowerWord) {
  static const std::unordered_set<std::string_view> kSet(std::begin(kStopWords), std::end(kStopWords));
  return kSet.count(lowerWord) != 0;
}

std::string TranslateTextSearch(std::string_view query) {
  Parsed parsed = Parse(query);

  // The words that can find a text: the plain words and those of the
  // phrases, stop words left out.
  std::vector<std::string> terms;
  for (std::string& w : parsed.Words) {
    if (!IsStop(w)) AddUnique(terms, Quote(w));
  }
  for (const std::string& phrase : parsed.Phrases) {
    for (std::string& w : SplitWords(phrase)) {
      if (!IsStop(w)) AddUnique(terms, Quote(w));
    }
  }
  if (terms.empty()) return "";

  std::string expr;
  for (const std::string& t : terms) expr += (expr.empty() ? "" : " OR ") + t;
  if (!parsed.Phrases.empty()) {
    std::string required;
    for (const std::string& p : parsed.Phrases) required += (required.empty() ? "" : " AND ") + Quote(p);
    expr = "(" + required + ") AND (" + expr + ")";
  }
  std::vector<std::string> excluded;
  for (std::string& w : parsed.NegatedWords) {
    if (!IsStop(w)) AddUnique(excluded, Quote(w));
  }
  for (const std::string& p : parsed.NegatedPhrases) AddUnique(excluded, Quote(p));
  for (const std::string& n : excluded) expr = "(" + expr + ") NOT " + n;
  return expr;
}

}  // namespace qc::sqlite

#pragma once

#include <string>
#include <string_view>

namespace qc::sqlite {

// Translates a text-search string written in the usual document-database
// syntax into an FTS5 query expression:
//   - words are OR-ed: `cache layer` finds texts with either word;
//   - "a quoted phrase" must occur as a phrase; with phrases present only
//     texts holding every phrase match (the other words still rank);
//   - a word or phrase right after a '-' that starts a token is excluded:
//     `cache -redis`, `-"redis cluster"`; a '-' inside a word separates words;
//   - common English stop words are ignored; punctuation separates words.
// Every word and phrase reaches FTS5 as a quoted string, so no input can
// become an FTS5 operator, column filter or prefix query. Case, diacritics and
// word endings are folded by the index's tokenizer, which sees the same
// strings.
//
// Returns "" when nothing searchable remains (only stop words, punctuation or
// exclusions): the text search then has no hits.
std::string TranslateTextSearch(std::string_view query);

// Whether `lowerWord` (already lower-cased) is one of the ignored English
// stop words.
bool IsStopWord(std::string_view lowerWord);

}  // namespace qc::sqlite

// The part of a hit's text that a search answer carries. A message may be megabytes long, while a
// hit card shows a few lines around the match, and the viewer opens the whole message; so a long
// text is cut to a bounded window that begins a little before its first match.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "application/search/search_records.hpp"

namespace vellumry::application::search {

// Bytes of a hit's text carried at most; a text within it is carried whole.
inline constexpr std::size_t kHitWindowBytes = 4096;
// Bytes kept before the first match, so it reads in context.
inline constexpr std::size_t kHitWindowLead = 256;

// How the search that found the hit compared its terms with the text, so that the window finds
// the match where the search found it.
enum class TermFolding {
  AsciiLetters,  // ASCII letters without regard to case, every other byte as it is (lower())
  IndexCase,     // every character folded as the full-text index folds it (`index_case_fold`)
};

struct TextWindow {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The window of `text` around the first place where any of `terms` occurs, compared through
// `folding`; from the start when no term is found there. Both ends fall on UTF-8 character
// boundaries. A text of at most `kHitWindowBytes` gives the whole text.
TextWindow hit_text_window(std::string_view text, const std::vector<std::string>& terms, TermFolding folding);

// Cuts the hit's body and question to their windows, noting on the hit which were cut.
void clip_hit_texts(SearchHit& hit, const std::vector<std::string>& terms, TermFolding folding);

}  // namespace vellumry::application::search

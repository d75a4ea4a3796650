// The case folding of the message index: the full-text index's trigram tokenizer folds every
// character before it makes trigrams, so a term matches a body where the two agree once folded.
// Whatever reports where a full-text hit matched must fold the same way, or a hit in a text that
// differs from its term only in case (É and é, Σ and σ, Ж and ж) is found and then not located.
#pragma once

#include <string_view>

namespace vellumry::application::search {

// The character the index folds `character` to: its lower case where the tokenizer has one
// (simple, one character to one), else itself. Final sigma folds onto sigma; dotted capital I
// and characters newer than the tokenizer's tables stay as they are; U+FFFE and U+FFFF read as
// U+FFFD, as the tokenizer reads them.
char32_t index_case_fold(char32_t character);

}  // namespace vellumry::application::search

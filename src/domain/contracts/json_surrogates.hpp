// Lone surrogate escapes in JSON text. "\ud83d" without its second half is JSON by the grammar
// but names no Unicode character: a JavaScript string may hold one (half an emoji pasted into a
// text box), and an agent writes one when it cuts a string between the two halves of a pair. The
// parsers refuse such a text; these helpers let a reader repair it, or find what it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumry::domain::contracts {

// `text` with every unpaired surrogate escape inside a string written as "\ufffd", the
// replacement character: the same length, so every offset of the text still holds. Raw bytes are
// left alone, so ill-formed UTF-8 is still refused by a parser.
std::string with_lone_surrogates_replaced(std::string_view text);

// The value of the top-level member `key` of the JSON object `text`, exactly as it stands there
// (escapes unresolved, lone surrogates kept), the last one when the key repeats, as parsers keep
// it; nullopt when the text, with its lone surrogates replaced, is not an object or has no such
// member.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

}  // namespace vellumry::domain::contracts

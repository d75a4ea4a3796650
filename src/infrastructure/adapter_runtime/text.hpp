// Text helpers shared by the adapters: Unicode White_Space trimming and splitting, counting and
// cutting by Unicode scalar values, and lossy UTF-8 for bytes and paths from foreign stores.
// Texts are UTF-8; each maximal subpart of an ill-formed sequence (a lone byte, or a truncated
// sequence's lead and continuation bytes) counts as one scalar value and is never white space,
// so no helper here can fail or read past its input.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::infrastructure::adapter_runtime {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t scalar);

// `text` without leading and/or trailing Unicode white space (a view into `text`).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);

// True when `text` is empty once trimmed of Unicode white space.
bool is_blank(std::string_view text);

// The non-empty pieces of `text` between runs of Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces of `split_white_space` joined with single spaces.
std::string collapse_white_space(std::string_view text);

// The first `max_scalars` scalar values of `collapse_white_space(text)`, built without
// collapsing the rest of a long text. `truncated` tells whether the collapsed text was longer.
struct CollapsedPrefix {
  std::string text;
  bool truncated = false;
};
CollapsedPrefix collapse_white_space_prefix(std::string_view text, std::size_t max_scalars);

// Number of Unicode scalar values in `text`.
std::size_t scalar_value_count(std::string_view text);

// The scalar values of `text`; nullopt when it holds an ill-formed sequence.
std::optional<std::u32string> scalar_values(std::string_view text);

// The longest prefix of `text` holding at most `max_scalars` scalar values (a view into it).
std::string_view first_scalar_values(std::string_view text, std::size_t max_scalars);

// `bytes` as valid UTF-8: each maximal subpart of an ill-formed sequence becomes one U+FFFD
// ("\xFF\xFF" gives two, a truncated "\xE2\x82" one).
std::string lossy_utf8(std::string_view bytes);

// The path's bytes as text, invalid UTF-8 replaced by U+FFFD; separators as the path holds them.
std::string lossy_path_text(const std::filesystem::path& path);

// True when `bytes` hold no ill-formed sequence, so that lossy_utf8 would leave them unchanged.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vellumry::infrastructure::adapter_runtime

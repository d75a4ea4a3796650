/*
 * Turns raw step text into what a session shows: a one-line title, the user's own request and a
 * workspace path. The transcript mapper chains them: it cuts out the request, asks whether that
 * may give a title and only then shortens it, while the workspace is searched in the whole input.
 * No state is kept between calls.
 */
#include "infrastructure/adapter_runtime/antigravity/text_rules.hpp"

#include <array>

#include "infrastructure/adapter_runtime/text.hpp"

namespace vellumry::infrastructure::adapter_runtime::antigravity {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
// The last three marks take several bytes in UTF-8, so marks are compared with whole scalar
// values. The ASCII full stop is not listed, so "main.cpp" does not end a title.
constexpr std::array<std::string_view, 5> kStopMarks = {"!", "?", "\u3002", "\uFF01", "\uFF1F"};

bool is_marker(char c) { return c == '#' || c == '*' || c == '-'; }

// Drops leading white space and heading or list markers in any mix. Doing this before the
// white space is collapsed gives the same result as after, and keeps a long run of markers from
// being copied first.
std::string_view drop_leading_markers(std::string_view text) {
  for (;;) {
    text = trim_leading_white_space(text);
    if (text.empty() || !is_marker(text.front())) return text;
    text.remove_prefix(1);
  }
}

}  // namespace

std::string make_title(std::string_view text) {
  // One scalar more than the title can hold tells whether the ellipsis is needed.
  const CollapsedPrefix collapsed =
      collapse_white_space_prefix(drop_leading_markers(text), kTitleMaxChars);
  std::string_view rest = collapsed.text;
  std::string title;
  std::size_t chars = 0;
  while (!rest.empty()) {
    const std::string_view scalar = first_scalar_values(rest, 1);
    title.append(scalar);
    rest.remove_prefix(scalar.size());
    ++chars;
    // "Why? Fix the build! Then test" becomes "Why? Fix the build!": the "?" is character 4, below
    // 12, and the "!" is character 19.
    if (chars >= kTitleMinCharsBeforeStop) {
      for (std::string_view mark : kStopMarks) {
        if (scalar == mark) return title;
      }
    }
  }
  // A stop mark at character 60 has already returned above, so a title ending on one gets no
  // ellipsis.
  if (collapsed.truncated && chars == kTitleMaxChars) title.append(kEllipsis);
  return title;
}

std::string extract_user_request_text(std::string_view text) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  const std::size_t open = text.find(kOpen);
  if (open != std::string_view::npos) {
    const std::size_t start = open + kOpen.size();
    // An opening marker with no closing one after it falls through to the whole text, marker
    // included.
    const std::size_t close = text.find(kClose, start);
    if (close != std::string_view::npos) {
      return std::string(trim_white_space(text.substr(start, close - start)));
    }
  }
  return std::string(trim_white_space(text));
}

std::optional<std::string> extract_workspace_from_info(std::string_view text) {
  constexpr std::string_view kArrow = " -> ";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a further line feed, end + 1 would wrap to 0 and the same text would be searched
    // forever, so the view is emptied.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || (line.front() != '~' && line.front() != '/')) continue;
    const std::size_t arrow = line.find(kArrow);
    if (arrow == std::string_view::npos) continue;
    return std::string(trim_white_space(line.substr(0, arrow)));
  }
  return std::nullopt;
}

bool is_title_candidate(std::string_view text) {
  const std::string_view rest = trim_leading_white_space(text);
  return !rest.empty() && !rest.starts_with("<user_information>") &&
         !rest.starts_with("<environment_context>") &&
         !rest.starts_with("<permissions instructions>");
}

}  // namespace vellumry::infrastructure::adapter_runtime::antigravity

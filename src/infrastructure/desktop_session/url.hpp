// Absolute-URL parsing for the sign-in, over curl's URL API with the URL Standard's input
// clean-up (surrounding C0 controls and spaces dropped, tabs and line breaks removed). The
// serialized form keeps the parser's normal form: lower-cased scheme and host, dot segments
// resolved, "/" for an empty path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumry::infrastructure::desktop_session {

struct ParsedUrl {
  std::string text;                  // the serialized URL
  std::string path;                  // "/" at least
  std::optional<std::string> query;  // without "?"; absent when the URL has none
};

// nullopt when `input` is not an absolute URL (no scheme, an empty or invalid host, ...). A
// non-empty `appended_query` (already form-encoded) joins the URL's query after an "&", or becomes
// the query; a fragment stays last.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input,
                                            std::string_view appended_query = {});

}  // namespace vellumry::infrastructure::desktop_session

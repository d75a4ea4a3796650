/*
 * Converts runs to and from their stored JSON and edits or pages large payloads as text. The full
 * conversions turn every failure, thrown or returned, into a storage error. The partial ones find
 * the errors array with the pull reader, then cut, count or join its elements as spans of
 * characters, so that few or none of them are decoded. Shortened texts are closed with "]}", which
 * is right when the errors are the last member; the paging function checks that and otherwise
 * decodes the whole text.
 */
#include "infrastructure/sqlite/repository/processing_run_json.hpp"

#include <utility>
#include <vector>

#include "domain/contracts/json_pull_reader.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

domain::contracts::Result<std::string> processing_run_to_json(const domain::contracts::ProcessingRun& run) {
  try {
    return domain::contracts::to_json_text(run);
  } catch (...) {
    return std::unexpected(storage_error("storage.processing_run_serialize_failed", kEncodeFailed));
  }
}

domain::contracts::Result<domain::contracts::ProcessingRun> processing_run_from_json(
    std::string_view text, std::string_view error_code) {
  try {
    auto run = domain::contracts::read_processing_run(text);
    // A returned failure and an exception both end at the return below, so the caller sees one
    // code and not the reader's own reason.
    if (run) return std::move(*run);
  } catch (...) {
  }
  return std::unexpected(storage_error(error_code, kDecodeFailed));
}

std::optional<domain::contracts::ProcessingRun> processing_run_head_from_json(std::string_view head,
                                                                            std::size_t max_errors) {
  try {
    domain::contracts::detail::JsonPullReader reader(head);
    if (!reader.consume('{')) return std::nullopt;
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      // Either the text broke off or the object ended without an errors member; both leave the
      // decision to the full read.
      if (!key || !*key) return std::nullopt;
      if (**key != "errors") {
        if (!reader.skip_value()) return std::nullopt;
        continue;
      }
      if (!reader.consume('[')) return std::nullopt;
      // Starts just past the '[', so a limit of 0 or an empty array yields an empty list once the
      // text is closed.
      std::size_t kept_end = reader.offset();
      for (std::size_t kept = 0; kept < max_errors; ++kept) {
        auto another = reader.next_element(kept == 0);
        if (!another) return std::nullopt;
        if (!*another) break;
        if (!reader.skip_value()) return std::nullopt;
        // Moved on only after a complete element, so the cut falls before any following comma.
        // With A, B and half of C in the head, a limit of 2 decodes [A,B]; a limit of 3 fails
        // while skipping C and gives nullopt.
        kept_end = reader.offset();
      }
      std::string text(head.substr(0, kept_end));
      text += "]}";
      auto run = domain::contracts::read_processing_run(text);
      if (!run) return std::nullopt;
      return std::move(*run);
    }
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The errors array of a payload: where its '[' is, read with the strict reader over the members
// before it (the errors are the last member, as processing_run_to_json writes them).
std::optional<std::size_t> errors_array_start(std::string_view text) {
  domain::contracts::detail::JsonPullReader reader(text);
  if (!reader.consume('{')) return std::nullopt;
  for (bool first = true;; first = false) {
    auto key = reader.next_key(first);
    if (!key || !*key) return std::nullopt;
    if (**key == "errors") {
      if (!reader.consume('[')) return std::nullopt;
      // The reader stands just past the '[', and callers want the bracket itself.
      return reader.offset() - 1;
    }
    if (!reader.skip_value()) return std::nullopt;
  }
}

struct ErrorSpans {
  // Counts every element of the array, on the page or not.
  std::uint64_t count = 0;
  // The page's elements, each [begin, end) in the text.
  std::vector<std::pair<std::size_t, std::size_t>> page;
  // Just past the array's ']'.
  std::size_t end = 0;
};

// The elements of the array opened at `open`, found by their brackets and strings alone.
std::optional<ErrorSpans> error_spans(std::string_view text, std::size_t open, std::size_t offset,
                                      std::size_t limit) {
  ErrorSpans spans;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t depth = 0;
  std::size_t begin = kNone;  // where the element being read began
  std::size_t last = open;  // the last character of the element so far
  const auto close_element = [&] {
    // For 5 elements, offset 2 and limit 2 keep indices 2 and 3 while the count still reaches 5.
    // Subtracting the offset avoids the overflow that offset + limit could have with a very large
    // limit.
    if (spans.count >= offset && spans.count - offset < limit) spans.page.emplace_back(begin, last + 1);
    ++spans.count;
    begin = kNone;
  };
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (is_json_space(c)) continue;
    if (c == '"') {
      if (begin == kNone) begin = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // The character after a backslash is passed over, so an escaped quote does not end the
        // string. Brackets and commas inside strings never reach the tests below.
        if (text[i] == '\\') ++i;
      }
      // A backslash as the last character moves the index one past the size, hence the test for at
      // least the size.
      if (i >= text.size()) return std::nullopt;
      last = i;
      continue;
    }
    // Commas and a closing bracket count only outside nested values; inside an element they belong
    // to it.
    if (depth == 0 && (c == ',' || c == ']')) {
      if (begin == kNone) {
        // "[]" alone has no element; any other empty place is malformed.
        if (c == ']' && spans.count == 0) {
          spans.end = i + 1;
          return spans;
        }
        // Reached by a comma or a closing bracket with no element before it, as in [,A] or [A,].
        return std::nullopt;
      }
      close_element();
      if (c == ']') {
        spans.end = i + 1;
        return spans;
      }
      continue;
    }
    if (begin == kNone) begin = i;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      --depth;
    }
    // Spaces do not move this mark, so an element's span ends at its last real character and not
    // at the comma.
    last = i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> payload_with_errors_appended(std::string_view payload,
                                                        const std::vector<std::string>& errors) {
  try {
    const auto open = errors_array_start(payload);
    if (!open) return std::nullopt;
    // A limit of 0 collects no spans: just the count and the end of the array are needed.
    const auto spans = error_spans(payload, *open, 0, 0);
    if (!spans) return std::nullopt;
    const std::size_t close = spans->end - 1;  // the array's ']'
    // Room for one comma per error is at most one more than needed, and the joined text is built
    // in a single allocation.
    std::size_t size = payload.size() + errors.size();
    for (const std::string& error : errors) size += error.size();
    std::string joined;
    joined.reserve(size);
    joined.append(payload.substr(0, close));
    // The first added error needs a comma only after an existing one: [A] with B and C becomes
    // [A,B,C], and [] becomes [B,C].
    bool first = spans->count == 0;
    for (const std::string& error : errors) {
      if (!first) joined += ',';
      joined += error;
      first = false;
    }
    joined.append(payload.substr(close));
    return joined;
  } catch (...) {
    return std::nullopt;
  }
}

domain::contracts::Result<application::repository::RunErrorPage> processing_run_error_page_from_json(
    std::string_view text, std::size_t offset, std::size_t limit, std::string_view error_code) {
  // The fallback when the text cannot be paged by its brackets: a full decode, which also reports
  // a payload that is really broken.
  const auto whole = [&]() -> domain::contracts::Result<application::repository::RunErrorPage> {
    auto run = processing_run_from_json(text, error_code);
    if (!run) return std::unexpected(std::move(run.error()));
    return application::repository::error_page_of(std::move(*run), offset, limit);
  };
  try {
    const auto open = errors_array_start(text);
    if (!open) return whole();
    const auto spans = error_spans(text, *open, offset, limit);
    if (!spans) return whole();
    std::size_t rest = spans->end;
    while (rest < text.size() && is_json_space(text[rest])) ++rest;
    // After the array just the object's '}' and spaces may follow. Another member there would be
    // lost from the shortened text, so such a payload is decoded whole.
    if (rest >= text.size() || text[rest] != '}') return whole();
    for (++rest; rest < text.size(); ++rest) {
      if (!is_json_space(text[rest])) return whole();
    }
    // Everything up to and including the '[' is kept, then the page's elements. Errors A, B, C, D
    // with offset 1 and limit 2 give a run holding [B,C] and a count of 4.
    std::string page(text.substr(0, *open + 1));
    for (std::size_t i = 0; i < spans->page.size(); ++i) {
      if (i > 0) page += ',';
      page += text.substr(spans->page[i].first, spans->page[i].second - spans->page[i].first);
    }
    page += "]}";
    auto run = processing_run_from_json(page, error_code);
    if (!run) return std::unexpected(std::move(run.error()));
    return application::repository::RunErrorPage{std::move(*run), spans->count};
  } catch (...) {
    return std::unexpected(storage_error(error_code, kDecodeFailed));
  }
}

}  // namespace vellumry::infrastructure::sqlite

// Strict reader of a StructuredError, as it is stored inside processing runs.
#include <array>

#include "domain/contracts/record_reader.hpp"

namespace vellumry::domain::contracts {

namespace detail {

namespace {

// `out` is written only after the read has succeeded, so a failed read leaves the field as it was.
ReadStatus read_text_into(JsonPullReader& reader, std::string& out) {
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

}  // namespace

JsonReadResult<StructuredError> read_structured_error(JsonPullReader& reader, int depth) {
  // The order of the rows is part of the format: an array has no keys, so its eight values are
  // matched to these rows by position, and moving a row would send stored values to the wrong
  // fields. `evidence` is the one row marked as not required.
  static constexpr std::array<FieldSpec<StructuredError>, 8> kFields = {{
      {"code", true,
       [](JsonPullReader& r, StructuredError& e, int) { return read_text_into(r, e.code); }},
      {"component", true,
       [](JsonPullReader& r, StructuredError& e, int) { return read_text_into(r, e.component); }},
      {"category", true,
       [](JsonPullReader& r, StructuredError& e, int) -> ReadStatus {
         auto text = r.read_string();
         if (!text) return std::unexpected(text.error());
         auto category = parse_error_category(*text);
         // An unknown name fails instead of leaving the default category Internal in place, which
         // would hide a misspelling behind a valid value.
         if (!category) return std::unexpected(r.failure("unknown category \"" + *text + "\""));
         e.category = *category;
         return {};
       }},
      {"severity", true,
       [](JsonPullReader& r, StructuredError& e, int) -> ReadStatus {
         auto text = r.read_string();
         if (!text) return std::unexpected(text.error());
         auto severity = parse_error_severity(*text);
         if (!severity) return std::unexpected(r.failure("unknown severity \"" + *text + "\""));
         e.severity = *severity;
         return {};
       }},
      {"message", true,
       [](JsonPullReader& r, StructuredError& e, int) { return read_text_into(r, e.message); }},
      {"retryable", true,
       [](JsonPullReader& r, StructuredError& e, int) -> ReadStatus {
         auto flag = r.read_boolean();
         if (!flag) return std::unexpected(flag.error());
         e.retryable = *flag;
         return {};
       }},
      {"details", true,
       [](JsonPullReader& r, StructuredError& e, int d) -> ReadStatus {
         // Peeking leaves the value unread, so its kind is checked before anything is stored. This
         // upholds the rule that `details` is an object: null, [] or a plain string fails here.
         if (r.peek() != JsonPullReader::Token::Object) {
           return std::unexpected(r.failure("details must be an object"));
         }
         auto value = r.read_generic(d);
         if (!value) return std::unexpected(value.error());
         e.details = std::move(*value);
         return {};
       }},
      {"evidence", false,
       [](JsonPullReader& r, StructuredError& e, int d) {
         return read_optional(r, d, e.evidence,
                              [](JsonPullReader& rr, int dd) { return read_evidence_ref(rr, dd); });
       }},
  }};
  // Starts from the member defaults, so an absent `evidence` leaves the optional empty. If a field
  // fails, this half-filled value is dropped and only the failure goes back.
  StructuredError error;
  if (auto status = read_record(reader, depth, kFields, error); !status) {
    return std::unexpected(status.error());
  }
  return error;
}

}  // namespace detail

// The lambda selects the overload in `detail` that takes a reader and a depth.
JsonReadResult<StructuredError> read_structured_error(std::string_view text) {
  return detail::read_whole_text<StructuredError>(
      text, [](detail::JsonPullReader& r, int d) { return detail::read_structured_error(r, d); });
}

}  // namespace vellumry::domain::contracts

// Strict readers of evidence references and locators.
#include <array>

#include "domain/contracts/record_reader.hpp"

namespace vellumry::domain::contracts {

namespace detail {

namespace {

// An entry of a locator object other than "type", kept as its text until the tag is known.
struct HeldEntry {
  // The key is owned because it is moved out of the reader's result.
  std::string key;
  // A view into the text being read, not a copy, so it must not outlive that text.
  std::string_view value_text;
};

// One table per kind serves both forms: the object form looks rows up by name, the array form
// takes them in order.
template <typename Kind>
using KindFields = std::vector<FieldSpec<Kind>>;

// Built on the first call and kept for the life of the program, so returning a reference is sound.
// The row order is the array order: ["byte_range", 10, 20] gives offset 10 and length 20.
const KindFields<locator::ByteRange>& byte_range_fields() {
  static const KindFields<locator::ByteRange> fields = {
      {"offset", true,
       [](JsonPullReader& r, locator::ByteRange& v, int) -> ReadStatus {
         auto n = r.read_unsigned();
         if (!n) return std::unexpected(n.error());
         v.offset = *n;
         return {};
       }},
      {"length", true,
       [](JsonPullReader& r, locator::ByteRange& v, int) -> ReadStatus {
         auto n = r.read_unsigned();
         if (!n) return std::unexpected(n.error());
         v.length = *n;
         return {};
       }},
  };
  return fields;
}

// The pointer is stored as the text it came as; its syntax isn't checked here.
const KindFields<locator::JsonPointer>& json_pointer_fields() {
  static const KindFields<locator::JsonPointer> fields = {
      {"pointer", true,
       [](JsonPullReader& r, locator::JsonPointer& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.pointer = std::move(*s);
         return {};
       }},
  };
  return fields;
}

const KindFields<locator::JsonlLine>& jsonl_line_fields() {
  static const KindFields<locator::JsonlLine> fields = {
      {"line", true,
       [](JsonPullReader& r, locator::JsonlLine& v, int) -> ReadStatus {
         auto n = r.read_unsigned();
         if (!n) return std::unexpected(n.error());
         v.line = *n;
         return {};
       }},
  };
  return fields;
}

// `row_id` is read as a string, so a bare number in its place fails.
const KindFields<locator::SqliteRow>& sqlite_row_fields() {
  static const KindFields<locator::SqliteRow> fields = {
      {"table", true,
       [](JsonPullReader& r, locator::SqliteRow& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.table = std::move(*s);
         return {};
       }},
      {"row_id", true,
       [](JsonPullReader& r, locator::SqliteRow& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.row_id = std::move(*s);
         return {};
       }},
  };
  return fields;
}

// `nested` is optional only in the object form. The array form asks for a value for each row, so
// ["archive_member", "a.txt"] is too short and the end of the chain must be written as null.
const KindFields<locator::ArchiveMember>& archive_member_fields() {
  static const KindFields<locator::ArchiveMember> fields = {
      {"member_path", true,
       [](JsonPullReader& r, locator::ArchiveMember& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.member_path = std::move(*s);
         return {};
       }},
      {"nested", false,
       [](JsonPullReader& r, locator::ArchiveMember& v, int depth) -> ReadStatus {
         // Null and an absent key both mean no nested locator. The writers put null there, so
         // their output reads back.
         if (r.peek() == JsonPullReader::Token::Null) {
           v.nested.reset();
           return r.read_null();
         }
         // Calls the reader that called this row, one level deeper. `depth` has already been
         // raised by one there, so the count that check_depth sees grows with each archive level.
         auto inner = read_evidence_locator(r, depth);
         if (!inner) return std::unexpected(inner.error());
         v.nested = std::make_unique<EvidenceLocator>(std::move(*inner));
         return {};
       }},
  };
  return fields;
}

// This `locator_type` is a field of its own, apart from the "type" tag, which is "opaque" for this
// kind.
const KindFields<locator::Opaque>& opaque_fields() {
  static const KindFields<locator::Opaque> fields = {
      {"locator_type", true,
       [](JsonPullReader& r, locator::Opaque& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.locator_type = std::move(*s);
         return {};
       }},
      {"value", true,
       [](JsonPullReader& r, locator::Opaque& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.value = std::move(*s);
         return {};
       }},
  };
  return fields;
}

// Object form: the held entries are the kind's fields, in any order.
template <typename Kind>
JsonReadResult<EvidenceLocator> kind_from_entries(const std::vector<HeldEntry>& held,
                                                  const KindFields<Kind>& fields, int depth,
                                                  const JsonPullReader& outer) {
  Kind kind{};
  // One flag for each row of the table, used both to refuse a repeated key and to find a missing
  // one.
  std::vector<bool> seen(fields.size(), false);
  for (const HeldEntry& entry : held) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An entry that matches no row is passed over. This covers keys of other kinds too: "line"
      // in a byte range is ignored.
      if (fields[i].name != entry.key) continue;
      // Only keys of this kind are checked for repeats: a second "offset" fails, while an unknown
      // key may occur twice.
      if (seen[i]) return std::unexpected(outer.failure("repeated key \"" + entry.key + "\""));
      seen[i] = true;
      // The entry gets a reader of its own, since `outer` has already moved past it. `depth` is
      // handed on, so a nested locator doesn't start counting from zero again. `outer` serves only
      // to build failures.
      JsonPullReader value_reader(entry.value_text);
      if (auto status = fields[i].read(value_reader, kind, depth); !status) return std::unexpected(status.error());
      break;
    }
  }
  // Runs after the entries have been read, so a bad value in a present field is reported before a
  // missing key. With several missing, the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(
          outer.failure("missing key \"" + std::string(fields[i].name) + "\""));
    }
  }
  return EvidenceLocator{std::move(kind)};
}

// Array form: the kind's fields follow the tag, in order.
template <typename Kind>
JsonReadResult<EvidenceLocator> kind_from_array(JsonPullReader& reader,
                                                const KindFields<Kind>& fields, int depth) {
  Kind kind{};
  for (const auto& field : fields) {
    // False because the tag was the first element, so a further value has to follow it.
    auto more = reader.next_element(false);
    if (!more) return std::unexpected(more.error());
    // `required` plays no part here: without keys, a left-out value would shift the meaning of
    // those after it.
    if (!*more) return std::unexpected(reader.failure("locator array with too few values"));
    if (auto status = field.read(reader, kind, depth); !status) return std::unexpected(status.error());
  }
  // After the last row only the closing bracket may follow; ["jsonl_line", 7, 8] fails here.
  if (!reader.consume(']')) {
    return std::unexpected(reader.failure("locator array with too many values"));
  }
  return EvidenceLocator{std::move(kind)};
}

// The positions are the case numbers in both switches of read_evidence_locator. Moving a tag
// without its cases would read one kind's fields as another's.
constexpr std::array<std::string_view, 7> kTags = {"whole_artifact", "byte_range", "json_pointer",
                                                   "jsonl_line",     "sqlite_row", "archive_member",
                                                   "opaque"};

// Compares exactly, with no folding of case or trimming, so "Byte_Range" is unknown.
std::optional<std::size_t> tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return std::nullopt;
}

}  // namespace

// Accepts two forms of the same record, such as ["jsonl_line", 7] and {"type": "jsonl_line",
// "line": 7}. In an array the tag comes first, so the values can be read straight into the right
// kind. In an object the fields may come before the tag, so they are collected first and read once
// the kind is known.
JsonReadResult<EvidenceLocator> read_evidence_locator(JsonPullReader& reader, int depth) {
  // Comes before anything is read, because nested locators re-enter this function and the depth is
  // what limits them.
  if (auto status = check_depth(reader, depth); !status) return std::unexpected(status.error());
  const auto token = reader.peek();
  if (token == JsonPullReader::Token::Array) {
    // The result can be ignored, as peek has just seen the bracket.
    reader.consume('[');
    auto more = reader.next_element(true);
    if (!more) return std::unexpected(more.error());
    // An empty array ends up here.
    if (!*more) return std::unexpected(reader.failure("locator without a type"));
    auto tag = reader.read_string();
    if (!tag) return std::unexpected(tag.error());
    const auto index = tag_index(*tag);
    if (!index) return std::unexpected(reader.failure("unknown locator type \"" + *tag + "\""));
    switch (*index) {
      case 0: {
        // A whole artifact has no fields, so the bracket must close directly after the tag.
        if (!reader.consume(']')) {
          return std::unexpected(reader.failure("locator array with too many values"));
        }
        return EvidenceLocator{locator::WholeArtifact{}};
      }
      case 1: return kind_from_array(reader, byte_range_fields(), depth + 1);
      case 2: return kind_from_array(reader, json_pointer_fields(), depth + 1);
      case 3: return kind_from_array(reader, jsonl_line_fields(), depth + 1);
      case 4: return kind_from_array(reader, sqlite_row_fields(), depth + 1);
      case 5: return kind_from_array(reader, archive_member_fields(), depth + 1);
      // tag_index gives 0 to 6 and the cases above cover 0 to 5, so this is index 6, "opaque".
      default: return kind_from_array(reader, opaque_fields(), depth + 1);
    }
  }
  if (token != JsonPullReader::Token::Object) {
    return std::unexpected(reader.failure("locator must be an object or an array"));
  }
  // The tag may stand anywhere, so every other entry is held as text until it is known.
  reader.consume('{');
  // An optional, so that a tag that was never given differs from one given as an empty string,
  // which fails later as an unknown type.
  std::optional<std::string> tag;
  std::vector<HeldEntry> held;
  // `first` turns false after each round, also after the `continue` for "type", because that still
  // runs the loop's last expression.
  for (bool first = true;; first = false) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "type") {
      // Checked here because "type" never enters `held`, where the later check for repeats would
      // look.
      if (tag) return std::unexpected(reader.failure("repeated key \"type\""));
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      tag = std::move(*text);
      continue;
    }
    reader.peek();  // the value's text starts after the whitespace
    // In {"offset": 10, "type": "byte_range"} the value starts at 11 and the reader stands at 13
    // after skipping it, so the held text is the two characters "10".
    const std::size_t start = reader.offset();
    // Skipping also moves past values of unknown keys, whatever their kind, so nothing more is
    // needed to ignore them.
    if (auto status = reader.skip_value(); !status) return std::unexpected(status.error());
    held.push_back(HeldEntry{std::move(**key), reader.text().substr(start, reader.offset() - start)});
  }
  if (!tag) return std::unexpected(reader.failure("locator without a type"));
  const auto index = tag_index(*tag);
  if (!index) return std::unexpected(reader.failure("unknown locator type \"" + *tag + "\""));
  switch (*index) {
    // Held entries aren't looked at for this kind, so additional keys have no effect.
    case 0: return EvidenceLocator{locator::WholeArtifact{}};
    case 1: return kind_from_entries(held, byte_range_fields(), depth + 1, reader);
    case 2: return kind_from_entries(held, json_pointer_fields(), depth + 1, reader);
    case 3: return kind_from_entries(held, jsonl_line_fields(), depth + 1, reader);
    case 4: return kind_from_entries(held, sqlite_row_fields(), depth + 1, reader);
    case 5: return kind_from_entries(held, archive_member_fields(), depth + 1, reader);
    default: return kind_from_entries(held, opaque_fields(), depth + 1, reader);
  }
}

JsonReadResult<EvidenceRef> read_evidence_ref(JsonPullReader& reader, int depth) {
  // The rows stand in the order in which write_json lists the fields, which is also the order of
  // the array form.
  static constexpr std::array<FieldSpec<EvidenceRef>, 4> kFields = {{
      {"session_observation_id", true,
       [](JsonPullReader& r, EvidenceRef& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.session_observation_id = SessionObservationId(std::move(*s));
         return {};
       }},
      {"source_artifact_id", true,
       [](JsonPullReader& r, EvidenceRef& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.source_artifact_id = SourceArtifactId(std::move(*s));
         return {};
       }},
      {"source_artifact_hash", true,
       [](JsonPullReader& r, EvidenceRef& v, int) -> ReadStatus {
         auto s = r.read_string();
         if (!s) return std::unexpected(s.error());
         v.source_artifact_hash = std::move(*s);
         return {};
       }},
      {"locator", true,
       [](JsonPullReader& r, EvidenceRef& v, int d) -> ReadStatus {
         // The locator may use either form, whichever form the reference around it has.
         auto l = read_evidence_locator(r, d);
         if (!l) return std::unexpected(l.error());
         v.locator = std::move(*l);
         return {};
       }},
  }};
  // Filled row by row and returned only if the whole record was read; a failure drops it.
  EvidenceRef reference;
  if (auto status = read_record(reader, depth, kFields, reference); !status) {
    return std::unexpected(status.error());
  }
  return reference;
}

}  // namespace detail

// Shares its name with the reader in `detail`; the lambda's argument types select that one. Nested
// locators go back to the `detail` version, not through this entry point.
JsonReadResult<EvidenceLocator> read_evidence_locator(std::string_view text) {
  return detail::read_whole_text<EvidenceLocator>(
      text, [](detail::JsonPullReader& r, int d) { return detail::read_evidence_locator(r, d); });
}

JsonReadResult<EvidenceRef> read_evidence_ref(std::string_view text) {
  return detail::read_whole_text<EvidenceRef>(
      text, [](detail::JsonPullReader& r, int d) { return detail::read_evidence_ref(r, d); });
}

}  // namespace vellumry::domain::contracts

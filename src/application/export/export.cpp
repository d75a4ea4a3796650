/*
 * Reads an export query from JSON, runs it and writes queries and results as JSON. Search segments
 * supply the messages when they hold what is asked for, else the source file is parsed again; both
 * routes end in select_entries and build_document, and the Word form renders the finished
 * Markdown. Errors travel up through `std::unexpected` and no state survives a call. Enum words,
 * query keys and field cases are tied together by array position, so a change to one order must be
 * made in its partner too.
 */
#include "application/export/export.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "application/export/export_document.hpp"
#include "application/scanning/session_view_parsing.hpp"
#include "application/export/word_export.hpp"
#include "domain/contracts/json_pull_reader.hpp"
#include "domain/contracts/record_reader.hpp"

namespace vellumry::application {

namespace {

using domain::contracts::JsonReadResult;
using domain::contracts::JsonTextWriter;
using domain::contracts::MessageRole;
using domain::contracts::Result;
using domain::contracts::detail::JsonPullReader;
using domain::contracts::detail::ReadStatus;
using domain::contracts::detail::read_enum;

// Indexed by the enum's numeric value in both directions, so the words must stand in the order the
// enumerators are declared. A new enumerator without a word would make to_string read past the
// end.
constexpr std::array<std::string_view, 3> kScopeWords = {"full_conversation",
                                                         "question_answer_pairs", "personal_only"};
constexpr std::array<std::string_view, 7> kFieldWords = {
    "user", "assistant", "tool_call", "tool_result", "system", "evidence", "unknown"};
constexpr std::array<std::string_view, 2> kDataSourceWords = {"indexed", "on_demand"};

template <typename Enum, std::size_t N>
std::optional<Enum> parse_word(const std::array<std::string_view, N>& words, std::string_view text) {
  // The position of the match becomes the enumerator: "personal_only" is found at 2 and yields
  // ExportScope::PersonalOnly.
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// ---- SessionExportQuery reader -------------------------------------------------------------

constexpr std::array<std::string_view, 4> kQueryKeys = {"session_id", "scope", "message_id",
                                                        "display_fields"};
// Counts from the front of kQueryKeys, so required keys must come before optional ones. The array
// form uses the same number as its minimum length.
constexpr std::size_t kRequiredQueryValues = 2;

// `index` is a position in kQueryKeys, and also the position of a value in the array form, which
// lets both forms share this reader. Cases 0 and 1 take no null; the two optional fields do.
ReadStatus read_query_field(JsonPullReader& reader, std::size_t index, int depth,
                            SessionExportQuery& query) {
  switch (index) {
    case 0: {
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      query.session_id = domain::contracts::SessionId(std::move(*text));
      return {};
    }
    case 1: {
      auto scope = read_enum<ExportScope>(reader, depth, parse_export_scope);
      if (!scope) return std::unexpected(scope.error());
      query.scope = *scope;
      return {};
    }
    case 2: {
      if (reader.peek() == JsonPullReader::Token::Null) {
        query.message_id.reset();
        return reader.read_null();
      }
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      query.message_id = domain::contracts::MessageId(std::move(*text));
      return {};
    }
    default: {
      // Null and an empty list differ: null leaves the choice to the default user and assistant
      // texts, while [] is a present list that admits nothing.
      if (reader.peek() == JsonPullReader::Token::Null) {
        query.display_fields.reset();
        return reader.read_null();
      }
      // Filled apart from the query, so that a list failing halfway leaves `display_fields` as it
      // was.
      std::vector<ExportField> fields;
      auto status = domain::contracts::detail::read_list(
          reader, depth, fields, [](JsonPullReader& element, int element_depth) {
            return read_enum<ExportField>(element, element_depth, parse_export_field);
          });
      if (!status) return status;
      query.display_fields = std::move(fields);
      return {};
    }
  }
}

JsonReadResult<SessionExportQuery> read_query(JsonPullReader& reader) {
  // The outer object or array is level 1, so its values are read at depth 2.
  constexpr int kDepth = 1;
  SessionExportQuery query;
  const auto token = reader.peek();
  if (token == JsonPullReader::Token::Object) {
    reader.consume('{');
    std::array<bool, kQueryKeys.size()> seen{};
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // The size serves as "no such key", since valid positions end one below it.
      std::size_t index = kQueryKeys.size();
      for (std::size_t i = 0; i < kQueryKeys.size(); ++i) {
        if (kQueryKeys[i] == **key) index = i;
      }
      if (index == kQueryKeys.size()) {
        if (auto status = reader.skip_value(); !status) return std::unexpected(status.error());
        continue;
      }
      // Tested only for known keys; an unknown one was skipped above, so its repetition passes.
      if (seen[index]) return std::unexpected(reader.failure("repeated key \"" + **key + "\""));
      seen[index] = true;
      if (auto status = read_query_field(reader, index, kDepth + 1, query); !status) {
        return std::unexpected(status.error());
      }
    }
    // Runs after the whole object is read because keys may come in any order. The first missing
    // one in kQueryKeys order is the one reported.
    for (std::size_t i = 0; i < kRequiredQueryValues; ++i) {
      if (!seen[i]) {
        return std::unexpected(reader.failure("missing key \"" + std::string(kQueryKeys[i]) + "\""));
      }
    }
  } else if (token == JsonPullReader::Token::Array) {
    reader.consume('[');
    std::size_t count = 0;
    for (bool first = true;; first = false) {
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // Must precede the read: a fifth value would have index 4, fall into the default case and
      // overwrite `display_fields`.
      if (count == kQueryKeys.size()) {
        return std::unexpected(reader.failure("array form with too many values"));
      }
      if (auto status = read_query_field(reader, count, kDepth + 1, query); !status) {
        return std::unexpected(status.error());
      }
      ++count;
    }
    // Two values are enough, as in ["s1", "full_conversation"]; `message_id` and `display_fields`
    // then stay absent.
    if (count < kRequiredQueryValues) {
      return std::unexpected(reader.failure("array form with too few values"));
    }
  } else {
    return std::unexpected(reader.failure("expected an object or an array"));
  }
  // Without this, text following a complete query would go unnoticed.
  if (auto status = reader.expect_end(); !status) return std::unexpected(status.error());
  return query;
}

// ---- The export itself ---------------------------------------------------------------------

bool only_user_and_assistant(const std::vector<ExportField>& fields) {
  // An empty list passes as well, so it does not by itself force a parse of the source file.
  for (auto field : fields) {
    if (field != ExportField::User && field != ExportField::Assistant) return false;
  }
  return true;
}

bool listed(const std::vector<ExportField>& fields, ExportField field) {
  for (auto candidate : fields) {
    if (candidate == field) return true;
  }
  return false;
}

// The document of a fresh parse: the parsed session's header and its messages' entries.
Result<ExportDocument> document_from_view(const session_library::SessionView& view,
                                          const SessionExportQuery& query) {
  // Without a field list, the parsed messages go through the same segment conversion as indexed
  // ones, so both routes yield entries of the same shape. With a list, the bodies are assembled
  // part by part, which can include tool calls and evidence.
  auto entries =
      query.display_fields
          ? export_entries_from_messages_with_fields(view.observation.messages, *query.display_fields)
          : export_entries_from_messages(view.observation.messages);
  auto selected = select_entries(std::move(entries), query.scope, query.message_id);
  if (!selected) return std::unexpected(std::move(selected.error()));
  return build_document(view.session, *selected, query.scope, ExportDataSource::OnDemand);
}

Result<ExportDocument> export_on_demand(repository::SessionRepository& sessions,
                                        const LocalSourceRoots& roots,
                                        const SessionExportQuery& query) {
  auto view = parse_session_view_on_demand(sessions, roots, query.session_id);
  // Two layers are unpacked: the outer one carries a failure of the parse, the inner one is empty
  // when there is no such session.
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::unexpected(session_not_found());
  return document_from_view(**view, query);
}

}  // namespace

std::string_view to_string(ExportScope scope) { return kScopeWords[static_cast<std::size_t>(scope)]; }
std::string_view to_string(ExportField field) { return kFieldWords[static_cast<std::size_t>(field)]; }
std::string_view to_string(ExportDataSource source) {
  return kDataSourceWords[static_cast<std::size_t>(source)];
}

std::optional<ExportScope> parse_export_scope(std::string_view text) {
  return parse_word<ExportScope>(kScopeWords, text);
}
std::optional<ExportField> parse_export_field(std::string_view text) {
  return parse_word<ExportField>(kFieldWords, text);
}
std::optional<ExportDataSource> parse_export_data_source(std::string_view text) {
  return parse_word<ExportDataSource>(kDataSourceWords, text);
}

JsonReadResult<SessionExportQuery> session_export_query_from_json_text(std::string_view text) {
  JsonPullReader reader(text);
  return read_query(reader);
}

JsonReadResult<SessionExportQuery> session_export_query_from_json(
    const domain::contracts::JsonValue& value) {
  // Goes through text so that both entry points obey one set of rules for required keys, nulls and
  // array length.
  return session_export_query_from_json_text(value.dump());
}

void write_json(JsonTextWriter& writer, ExportScope scope) { writer.string(to_string(scope)); }
void write_json(JsonTextWriter& writer, ExportField field) { writer.string(to_string(field)); }
void write_json(JsonTextWriter& writer, ExportDataSource source) { writer.string(to_string(source)); }

// Both optional keys are written whether or not they hold a value, so the object has the same four
// keys each time.
void write_json(JsonTextWriter& writer, const SessionExportQuery& query) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("session_id").string(query.session_id.as_str());
  writer.key("scope");
  write_json(writer, query.scope);
  writer.key("message_id");
  write_json(writer, query.message_id);
  writer.key("display_fields");
  write_json(writer, query.display_fields);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const ExportDocument& document) {
  writer.begin_object();
  writer.key("session_id").string(document.session_id.as_str());
  writer.key("scope");
  write_json(writer, document.scope);
  writer.key("data_source");
  write_json(writer, document.data_source);
  writer.key("markdown").string(document.markdown);
  writer.key("segment_count").number(document.segment_count);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const WordExportDocument& document) {
  writer.begin_object();
  writer.key("session_id").string(document.session_id.as_str());
  writer.key("scope");
  write_json(writer, document.scope);
  writer.key("data_source");
  write_json(writer, document.data_source);
  writer.key("bytes").begin_array();
  for (auto byte : document.bytes) writer.number(byte);
  writer.end_array();
  writer.key("segment_count").number(document.segment_count);
  writer.end_object();
}

Result<ExportDocument> export_session(repository::SessionRepository& sessions,
                                      repository::SearchRepository& search,
                                      const LocalSourceRoots& roots, const SessionExportQuery& query) {
  // Comes first so that an unknown id fails before segments are fetched or a file is parsed. The
  // stored session also supplies the header of an indexed document.
  auto stored = sessions.get_session(query.session_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(session_not_found());

  // Anything beyond user and assistant text lives only in the source file.
  if (query.display_fields && !only_user_and_assistant(*query.display_fields)) {
    return export_on_demand(sessions, roots, query);
  }

  auto segments = search.session_segments(query.session_id);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // No segments does not mean no messages, so the source file gets the last word.
  if (segments->empty()) return export_on_demand(sessions, roots, query);

  auto entries = export_entries_from_segments(*segments);
  if (query.display_fields) {
    // The earlier test left only User and Assistant possible in the list, so two flags describe it
    // fully.
    const bool keep_user = listed(*query.display_fields, ExportField::User);
    const bool keep_assistant = listed(*query.display_fields, ExportField::Assistant);
    std::erase_if(entries, [&](const ExportEntry& entry) {
      // Entries made from segments have one of two roles, which is why everything that is not User
      // can be judged by `keep_assistant`.
      return entry.role == MessageRole::User ? !keep_user : !keep_assistant;
    });
  }

  if (query.message_id) {
    // Looks at the entries left after the field filter. With fields {User}, the id of an assistant
    // message is not found here and the request moves on to the source file, where the same fields
    // apply again.
    const bool indexed = std::any_of(entries.begin(), entries.end(), [&](const ExportEntry& entry) {
      return entry.message_id == *query.message_id;
    });
    // A message the index does not hold may still be in the source (another role, a tool call).
    if (!indexed) return export_on_demand(sessions, roots, query);
  }

  // The id may be present and still be refused by the scope: an assistant message under
  // PersonalOnly passes the check above, then fails here without a parse of the source file.
  auto selected = select_entries(std::move(entries), query.scope, query.message_id);
  if (!selected) return std::unexpected(std::move(selected.error()));
  return build_document(**stored, *selected, query.scope, ExportDataSource::Indexed);
}

Result<WordExportDocument> export_session_word(repository::SessionRepository& sessions,
                                               repository::SearchRepository& search,
                                               const LocalSourceRoots& roots,
                                               const SessionExportQuery& query) {
  auto document = export_session(sessions, search, roots, query);
  if (!document) return std::unexpected(std::move(document.error()));
  // Rendering reads the Markdown while `document` is still whole; its session id is moved out only
  // afterwards. The Markdown itself is not part of the Word result.
  auto bytes = render_docx(document->markdown);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return WordExportDocument{
      .session_id = std::move(document->session_id),
      .scope = document->scope,
      .data_source = document->data_source,
      .bytes = std::move(*bytes),
      .segment_count = document->segment_count,
  };
}

}  // namespace vellumry::application

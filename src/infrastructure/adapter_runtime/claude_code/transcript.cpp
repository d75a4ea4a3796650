/*
 * Finds the main transcripts at a root and turns each into a session with messages, ids and
 * evidence. A file is read twice: once to hash it, which gives the artifact its identity, and once
 * to stream its records through TranscriptMapper. The mapper collects messages, titles, times and
 * counts in file order, and its finish step may run only after the read has succeeded and a
 * session id is known. The snapshots of both reads are compared, so the hash and the messages
 * describe the same file state. scan_source plugs listing, naming and parsing into the generic
 * adapter pass.
 */
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "infrastructure/adapter_runtime/claude_code/records.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/adapter_runtime/source_paths.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {
namespace {

namespace contracts = domain::contracts;
using contracts::ContentPart;
using contracts::ErrorCategory;
using contracts::Message;
using contracts::MessageRole;

constexpr std::string_view kExtension = "jsonl";
// Bookkeeping records of the tool: counted as skipped, never unknown.
constexpr std::array<std::string_view, 8> kSkippedTypes = {
    "mode",       "system",          "attachment",      "atis-latch",
    "last-prompt", "permission-mode", "queue-operation", "file-history-snapshot"};

const AdapterSettings kSettings{
    .adapter_id = kAdapterId,
    .product_label = kProductLabel,
    .invalid_detection_code = "claude_code.invalid_detection",
    .invalid_detection_message = "The selected detection candidate is not the Claude Code adapter",
    .changed_file_codes = {},
    .count_unknown_parts = false,
};

// Counts the non-empty parts between slashes, so repeated, leading or trailing slashes add
// nothing: "a//b.jsonl" and "/a/b/" both give 2, and an empty text gives 0.
std::size_t component_count(std::string_view relative) {
  std::size_t count = 0;
  bool in_component = false;
  for (char c : relative) {
    if (c == '/') {
      in_component = false;
    } else if (!in_component) {
      in_component = true;
      ++count;
    }
  }
  return count;
}

bool is_skipped_type(std::string_view type) {
  return std::ranges::find(kSkippedTypes, type) != kSkippedTypes.end();
}

// An element whose text is missing or not a string yields no part and is not counted as unknown.
// An empty string still yields a part.
std::optional<ContentPart> text_part(const JsonView& element) {
  const auto text = element["text"].string();
  if (!text) return std::nullopt;
  return ContentPart{contracts::content::Text{std::string(*text)}};
}

// Nothing as a result means the element is dropped without being counted. A type that is not
// handled becomes an Unknown part instead, which later marks the session as partial.
std::optional<ContentPart> user_element_part(const JsonView& element) {
  const auto type = element["type"].string();
  if (type == "text") return text_part(element);
  if (type == "tool_result") {
    // A result without a string id is kept under a fixed placeholder, so several such results
    // share one id and cannot be told apart by it.
    return ContentPart{contracts::content::ToolResult{
        std::string(element["tool_use_id"].string().value_or("unknown-tool-call")),
        element["content"].to_json_value()}};
  }
  if (type == "thinking" || type == "redacted_thinking") return std::nullopt;
  return unknown_part(type, element);
}

// The counterpart for assistant records: it accepts tool calls where the user variant accepts tool
// results, so a tool_result found here becomes an Unknown part.
std::optional<ContentPart> assistant_element_part(const JsonView& element) {
  const auto type = element["type"].string();
  if (type == "text") return text_part(element);
  if (type == "tool_use") {
    // Missing ids and names get placeholders, so a damaged call still shows up in the session.
    return ContentPart{contracts::content::ToolCall{
        std::string(element["id"].string().value_or("unknown-tool-call")),
        std::string(element["name"].string().value_or("unknown-tool")),
        element["input"].to_json_value()}};
  }
  if (type == "thinking" || type == "redacted_thinking") return std::nullopt;
  return unknown_part(type, element);
}

// A user record that someone other than a human produced (an `origin` whose `kind` is a string
// other than "human").
bool has_non_human_origin(const JsonView& record) {
  const auto kind = record["origin"]["kind"].string();
  return kind && *kind != "human";
}

// The mapping state of one transcript, filled record by record while the file is read, so no
// raw record outlives its line. Message ids and evidence need the session id: a message read
// once it is known is completed at once; one read before it waits, without them, for `finish`.
class TranscriptMapper {
 public:
  TranscriptMapper(contracts::SourceArtifactId artifact_id, std::string_view content_hash,
                   const contracts::DetectionCandidate& candidate)
      : artifact_id_(std::move(artifact_id)), content_hash_(content_hash), candidate_(candidate) {}

  void visit(std::uint64_t line, const JsonView& record) {
    // This runs before the record is mapped, so a message on the very record that first names the
    // session is completed at once and does not wait.
    if (const auto id = session_native_id(record)) {
      if (!native_id_) {
        native_id_ = std::string(*id);
        // The order matters: the observation id is derived from the session id set on this line.
        session_id_ = scoped_session_id(kAdapterId, "product_native_id", {*id});
        observation_id_ = observation_id_for(session_id_, content_hash_, candidate_);
      } else if (*id != *native_id_) {
        conflicting_ids_ = true;  // reported after the read, whose own errors come first
      }
    }
    // First and last follow the order in the file, not the clock: times of 10:00 and then 09:00
    // give created 10:00 and updated 09:00. Records that are skipped later on count here as well.
    if (const auto time = timestamp_at(record)) {
      if (!created_at_) created_at_ = time;
      updated_at_ = time;
    }
    if (!working_directory_) {
      if (const auto cwd = string_at(record, "cwd")) working_directory_ = std::string(*cwd);
    }

    // A record without a string type goes on under this name and ends in the last branch as an
    // unknown record.
    const std::string_view type = string_at(record, "type").value_or("missing_type");
    // Title records produce no message and no skip count. The last title that is not blank wins,
    // as in the catalogue preview, so both show the same explicit title.
    if (type == "ai-title" || type == "custom-title") {
      if (const auto title = title_at(record)) {
        const std::string_view trimmed = trim_white_space(*title);
        if (!trimmed.empty()) explicit_title_ = std::string(trimmed);
      }
    } else if (type == "user") {
      map_user(line, record);
    } else if (type == "assistant") {
      map_assistant(line, record);
    } else if (is_skipped_type(type)) {
      count_record(type);
    } else {
      // A type that is not recognised is counted twice, by name among the skipped records and in
      // the unknown total, and it makes the session partial. Known bookkeeping types get the first
      // count only.
      count_record(type);
      contracts::add_saturating(unknown_, 1);
      partial_ = true;
    }
  }

  bool conflicting_ids() const { return conflicting_ids_; }
  const std::optional<std::string>& native_id() const { return native_id_; }
  // Both lists have to be asked, since messages read before the session id are still waiting at
  // this point.
  bool has_messages() const { return !pending_.empty() || !messages_.empty(); }
  // Moves the counts out, so it is meant to be called once, after the read.
  SkippedCounts take_skipped() { return std::move(skipped_); }
  std::uint64_t unknown() const { return unknown_; }

  // Builds the output once the whole file is read and its identity is known.
  ClaudeCodeSessionOutput finish(contracts::SourceArtifact artifact,
                                 contracts::TimestampMillis observed_at) {
    // Needs a session id to have been found, because completing a message dereferences it;
    // parse_hashed_transcript checks this first. The members are moved out, so the mapper cannot
    // be finished twice.
    contracts::MessageList messages = std::move(messages_);
    if (!pending_.empty()) {
      // The waiting messages came first in the file: they are completed, then the rest follow.
      contracts::MessageList ordered;
      std::size_t index = 0;
      // The index walks pending_lines_ in step with the drained messages, so each one gets the
      // line it was read from.
      pending_.drain([&](Message message) { complete(ordered, std::move(message), pending_lines_[index++]); });
      pending_lines_ = {};
      messages.drain([&](Message message) { append_message(ordered, std::move(message)); });
      messages = std::move(ordered);
    }

    contracts::Session session;
    session.session_id = session_id_;
    session.source_product = contracts::SourceProduct::claude_code();
    session.source_native_id = native_id_;
    // An explicit title wins over the one made from the first user message, even if it came later
    // in the file.
    session.title = explicit_title_ ? std::move(explicit_title_) : std::move(first_user_title_);
    session.working_directory = std::move(working_directory_);
    session.created_at = created_at_;
    session.updated_at = updated_at_;

    return assemble_session_output<ClaudeCodeSessionOutput>(
        std::move(session), std::move(artifact), observation_id_, std::move(messages), partial_,
        observed_at, candidate_);
  }

 private:
  // The type becomes part of the reason, so each kind of record has its own count: "mode" is
  // counted as "record:mode".
  void count_record(std::string_view type) {
    std::string reason = "record:";
    reason.append(type);
    count_skipped(skipped_, reason);
  }

  // Handles a string content and an array of elements. A content of any other kind leaves the
  // parts empty, and the record is then counted as no message.
  void map_user(std::uint64_t line, const JsonView& record) {
    const JsonView content = record["message"]["content"];
    std::vector<ContentPart> parts;
    MessageRole role = MessageRole::User;
    if (const auto text = content.string()) {
      const bool meta = record["isMeta"].boolean() == true;
      if (meta || has_non_human_origin(record)) return count_skipped(skipped_, "record:user.non_message");
      parts.push_back(ContentPart{contracts::content::Text{std::string(*text)}});
    } else if (content.is_array()) {
      // A tool result makes the record a tool message, whoever the record says produced it.
      bool tool_result = false;
      // The whole array is searched before any part is built, because a tool result may follow a
      // text element and it decides both the role and whether the origin matters.
      for (const JsonView element : content.elements()) {
        if (element["type"].string() == "tool_result") {
          tool_result = true;
          break;
        }
      }
      if (!tool_result && has_non_human_origin(record)) {
        return count_skipped(skipped_, "record:user.non_message");
      }
      role = tool_result ? MessageRole::Tool : MessageRole::User;
      for (const JsonView element : content.elements()) {
        if (auto part = user_element_part(element)) parts.push_back(std::move(*part));
      }
    }
    // An array that holds nothing but reasoning elements also ends here, since they yield no
    // parts.
    if (parts.empty()) return count_skipped(skipped_, "record:user.non_message");
    add_message(line, record, role, std::move(parts));
  }

  // A record with only reasoning elements gives no parts and is skipped; [thinking, tool_use]
  // gives a message with a single tool call.
  void map_assistant(std::uint64_t line, const JsonView& record) {
    const JsonView content = record["message"]["content"];
    std::vector<ContentPart> parts;
    for (const JsonView element : content.elements()) {
      if (auto part = assistant_element_part(element)) parts.push_back(std::move(*part));
    }
    if (parts.empty()) return count_skipped(skipped_, "record:assistant.non_message");
    add_message(line, record, MessageRole::Assistant, std::move(parts));
  }

  void add_message(std::uint64_t line, const JsonView& record, MessageRole role,
                   std::vector<ContentPart> parts) {
    // The unknown total grows by one per message, not per part: a message with three unknown
    // elements adds 1.
    const bool has_unknown = std::ranges::any_of(parts, [](const ContentPart& part) {
      return std::holds_alternative<contracts::content::Unknown>(part.value);
    });
    if (has_unknown) {
      contracts::add_saturating(unknown_, 1);
      partial_ = true;
    }
    // Only a real user message can supply the title, not a tool message built from a user record.
    // If all its texts are blank, the next user message is tried.
    if (role == MessageRole::User && !first_user_title_) {
      for (const ContentPart& part : parts) {
        const auto* text = std::get_if<contracts::content::Text>(&part.value);
        if (text != nullptr && !is_blank(text->text)) {
          first_user_title_ = make_title(text->text);
          break;
        }
      }
    }
    // A transcript that declares two session ids fails; nothing more needs to be kept for it.
    if (conflicting_ids_) return;

    Message message;
    if (const auto uuid = string_at(record, "uuid")) message.source_native_id = std::string(*uuid);
    message.role = role;
    message.created_at = timestamp_at(record);
    message.content = std::move(parts);
    // With a session id known the message can be completed now; otherwise it is stored together
    // with its line. The two pushes below must stay paired, since finish matches them by position.
    if (native_id_) return complete(messages_, std::move(message), line);
    pending_.push_back(message);
    pending_lines_.push_back(line);
  }

  // Gives `message` (of the record on `line`) its id and evidence and appends it to `messages`.
  void complete(contracts::MessageList& messages, Message message, std::uint64_t line) const {
    // The message id is built from the record's type, not the role, so a tool message uses "user",
    // the type of the record it came from.
    const std::string_view record_type = message.role == MessageRole::Assistant ? "assistant" : "user";
    if (message.source_native_id) {
      message.message_id = message_id_from_parts({*native_id_, record_type, *message.source_native_id});
    } else {
      const std::string line_text = std::to_string(line);
      message.message_id = message_id_from_parts({*native_id_, record_type, line_text});
    }
    // The evidence ties the message to the exact line of the hashed content, which is why the
    // observation id must be known by now.
    message.evidence.push_back(jsonl_line_evidence(observation_id_, artifact_id_, content_hash_, line));
    append_message(messages, std::move(message));
  }

  contracts::SourceArtifactId artifact_id_;
  // A borrowed view, like the candidate reference below: the hashed file and the candidate must
  // outlive the mapper.
  std::string_view content_hash_;
  const contracts::DetectionCandidate& candidate_;

  std::optional<std::string> native_id_;
  contracts::SessionId session_id_;
  contracts::SessionObservationId observation_id_;
  // Once set it is never cleared. Messages read afterwards are not stored, because the parse ends
  // in an error anyway.
  bool conflicting_ids_ = false;
  std::optional<contracts::TimestampMillis> created_at_;
  std::optional<contracts::TimestampMillis> updated_at_;
  std::optional<std::string> working_directory_;
  std::optional<std::string> explicit_title_;
  std::optional<std::string> first_user_title_;
  // Set by an unrecognised record type or an unknown part, and handed on when the session output
  // is assembled.
  bool partial_ = false;
  contracts::MessageList messages_;            // complete, from the first with a session id on
  contracts::MessageList pending_;             // read before it: no ids and evidence yet
  std::vector<std::uint64_t> pending_lines_;   // the record line of each pending message
  SkippedCounts skipped_;
  std::uint64_t unknown_ = 0;
};

}  // namespace

// The qualified call reaches the general function that also takes an adapter id; this one only
// fills in that id.
contracts::StructuredError adapter_error(std::string_view code, ErrorCategory category,
                                         std::string_view message) {
  return adapter_runtime::adapter_error(kAdapterId, code, category, message);
}

// Shared by the catalogue and the parser, so a transcript without an id is reported with the same
// code and text in both.
contracts::StructuredError session_id_missing_error() {
  return adapter_error("claude_code.session_id_missing", ErrorCategory::CorruptData,
                       "The Claude Code transcript has no stable session id");
}

std::string make_title(std::string_view text) {
  CollapsedPrefix prefix = collapse_white_space_prefix(text, kTitleScalarLimit);
  // The ellipsis is added only if text was cut, and it comes on top of the limit, so a cut title
  // is one character longer than the prefix.
  if (prefix.truncated) prefix.text.append("\u2026");
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return.
  return std::move(prefix.text);
}

contracts::Result<std::vector<parsing::ListedFile>> list_main_transcripts(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped, std::size_t expected_files) {
  const bool root_is_file = is_regular_file_following_links(root);
  auto files = parsing::list_regular_files(root, limits, on_skipped, expected_files);
  if (!files) return files;
  // Kept files move down in place; the listing comes in path component order, and leaving files
  // out keeps it.
  std::size_t kept = 0;
  for (parsing::ListedFile& file : *files) {
    if (file_extension(std::string_view(file.path)) != kExtension) continue;
    // A root that is itself a file needs only the right extension. Below a folder the file must
    // sit exactly two components deep: "project/s.jsonl" is kept, while "s.jsonl" with 1 and
    // "project/s/sub/x.jsonl" with 4 are dropped.
    if (!root_is_file) {
      const auto relative = path_below_root(std::string_view(root.native()), file.path);
      if (!relative || component_count(*relative) != 2) continue;
    }
    // Until the first file is left out, source and target are the same element; the check avoids
    // moving an element onto itself, which could lose its path.
    if (&(*files)[kept] != &file) (*files)[kept] = std::move(file);
    ++kept;
  }
  // Cuts off the tail of moved-from and rejected entries that remains behind the kept ones.
  files->resize(kept);
  return files;
}

// Keeps only the paths in listing order; metadata gathered by the listing is dropped.
contracts::Result<std::vector<std::filesystem::path>> main_transcripts(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped) {
  auto files = list_main_transcripts(root, limits, on_skipped);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<std::filesystem::path> transcripts;
  transcripts.reserve(files->size());
  for (parsing::ListedFile& file : *files) transcripts.emplace_back(std::move(file.path));
  return transcripts;
}

std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_path_text(root, path, kTranscriptFallbackName);
}

contracts::Result<ClaudeCodeParsedTranscript> parse_transcript(
    const std::filesystem::path& transcript, std::string_view relative_path,
    const contracts::SourceLocationId& source_location_id, contracts::TimestampMillis observed_at,
    const contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits) {
  // The hash comes first because the artifact, and with it the evidence of every message, depends
  // on it. A file over max_source_bytes is meant to be stopped at this step, before any record is
  // mapped.
  auto hashed = parsing::hash_bounded_file(transcript, limits.max_source_bytes);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return parse_hashed_transcript(transcript, *hashed, relative_path, source_location_id,
                                 observed_at, candidate, limits);
}

contracts::Result<ClaudeCodeParsedTranscript> parse_hashed_transcript(
    const std::filesystem::path& transcript, const parsing::HashedFile& hashed,
    std::string_view relative_path, const contracts::SourceLocationId& source_location_id,
    contracts::TimestampMillis observed_at, const contracts::DetectionCandidate& candidate,
    const parsing::ParsingLimits& limits) {
  contracts::SourceArtifact artifact =
      parsed_source_artifact(source_location_id, relative_path, hashed, observed_at);
  // The mapper takes its own copy of the artifact id, so the artifact can still be moved into the
  // output at the end.
  TranscriptMapper mapper(artifact.source_artifact_id, hashed.content_hash, candidate);
  auto summary = parsing::visit_json_lines(
      transcript, limits,
      [&mapper](std::uint64_t line, const JsonView& record) { mapper.visit(line, record); });
  if (!summary) return std::unexpected(std::move(summary.error()));
  // Without this comparison a file altered between the two reads could yield messages filed under
  // the hash of other content.
  if (!(hashed.snapshot == summary->snapshot)) {
    return std::unexpected(adapter_error("claude_code.source_changed_during_scan",
                                         ErrorCategory::Io,
                                         "The Claude Code transcript changed while it was being parsed"));
  }
  if (!mapper.native_id()) return std::unexpected(session_id_missing_error());
  if (mapper.conflicting_ids()) {
    return std::unexpected(
        adapter_error("claude_code.conflicting_session_ids", ErrorCategory::CorruptData,
                      "The Claude Code transcript declares more than one session id"));
  }
  if (!mapper.has_messages()) {
    return std::unexpected(
        adapter_error("claude_code.messages_missing", ErrorCategory::CorruptData,
                      "The Claude Code transcript contains no supported messages"));
  }

  ClaudeCodeParsedTranscript parsed;
  parsed.unknown = mapper.unknown();
  parsed.skipped = mapper.take_skipped();
  // Comes last, because finish moves the collected messages and titles out of the mapper.
  parsed.output = mapper.finish(std::move(artifact), observed_at);
  return parsed;
}

contracts::Result<ClaudeCodePassResult> scan_source(
    const std::filesystem::path& root, const contracts::SourceLocationId& source_location_id,
    contracts::TimestampMillis observed_at, const contracts::DetectionCandidate& candidate,
    const parsing::ParsingLimits& limits) {
  // The listing is wrapped in a lambda to fit the two arguments the pass supplies, and it passes
  // no visitor for skipped sources. The parsing callback captures its surroundings by reference,
  // so it depends on the arguments of this call.
  return run_adapter_pass<ClaudeCodeSessionOutput>(
      kSettings, root, source_location_id, candidate, limits,
      [](const std::filesystem::path& selected_root, const parsing::ParsingLimits& pass_limits) {
        return main_transcripts(selected_root, pass_limits);
      },
      relative_path,
      [&](const std::filesystem::path& file, std::string_view relative) {
        return parse_transcript(file, relative, source_location_id, observed_at, candidate,
                                limits);
      });
}

}  // namespace vellumry::infrastructure::adapter_runtime::claude_code

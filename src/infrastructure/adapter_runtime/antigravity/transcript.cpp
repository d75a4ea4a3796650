/*
 * Maps AntiGravity transcripts, one JSON step per line, to sessions with their messages. The
 * adapter pass gets the file listing, the relative path rule and the parser from here; the parser
 * hashes a file, derives its ids from path and hash, then streams the lines through one mapper
 * that builds the messages. The mapper carries state from step to step (unanswered tool calls, the
 * first title and workspace, the times), so steps must arrive in file order. Its result is taken
 * once, after the last line and after the check that the file did not change between the two
 * reads.
 */
#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"

#include <array>
#include <deque>
#include <optional>
#include <utility>

#include "infrastructure/adapter_runtime/antigravity/text_rules.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/adapter_runtime/source_paths.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/adapter_runtime/time.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::infrastructure::adapter_runtime::antigravity {
namespace {

namespace contracts = domain::contracts;
using contracts::ContentPart;
using contracts::ErrorCategory;
using contracts::MessageRole;
using parsing::JsonView;

// The second code is the one parse_transcript returns when its two reads see different snapshots;
// the spelling must be the same in both places.
constexpr std::string_view kChangedFileCodes[] = {"source_changed_during_read",
                                                  "antigravity.source_changed_during_scan"};

const AdapterSettings kSettings{
    .adapter_id = kAdapterId,
    .product_label = kProductLabel,
    .invalid_detection_code = "antigravity.invalid_detection",
    .invalid_detection_message =
        "The selected detection candidate is not the AntiGravity CLI adapter",
    .changed_file_codes = kChangedFileCodes,
    .count_unknown_parts = true,
};

// Directory names of the tool's own layout, never a conversation id.
constexpr std::array<std::string_view, 4> kLayoutDirectories = {"logs", "brain", "antigravity-cli",
                                                                ".system_generated"};
// A step type listed here becomes a tool result and uses up one waiting call id. A type that
// neither this list nor visit names becomes an unknown message and makes the session partial.
constexpr std::array<std::string_view, 9> kToolStepTypes = {
    "VIEW_FILE",   "SEARCH_WEB",     "CHECKPOINT",       "CODE_ACTION", "RUN_COMMAND",
    "GREP_SEARCH", "LIST_DIRECTORY", "READ_URL_CONTENT", "GENERIC"};
// Length of the native-id fallback's hash prefix: "sha256:" and nine hex digits.
constexpr std::size_t kFallbackHashChars = 16;

bool is_layout_directory(std::string_view name) {
  for (std::string_view layout : kLayoutDirectories) {
    if (name == layout) return true;
  }
  return false;
}

bool is_tool_step(std::string_view type) {
  for (std::string_view tool : kToolStepTypes) {
    if (type == tool) return true;
  }
  return false;
}

// The lossy conversion leaves valid text as it is, so any difference means that the bytes were not
// valid UTF-8.
bool is_valid_utf8(std::string_view text) { return lossy_utf8(text) == text; }

// Content that is absent or not a string becomes an empty string, so a tool result is there even
// when its step carries no text.
contracts::JsonValue string_value(const JsonView& value) {
  return contracts::JsonValue::string(value.string().value_or(""));
}

// One transcript's mapping state, filled step by step while the file is read so that no raw
// record outlives its line.
class TranscriptMapper {
 public:
  TranscriptMapper(std::string native_id, contracts::SessionObservationId observation_id,
                   contracts::SourceArtifactId artifact_id, std::string_view content_hash)
      : native_id_(std::move(native_id)),
        observation_id_(std::move(observation_id)),
        artifact_id_(std::move(artifact_id)),
        content_hash_(content_hash) {}

  // Maps one step to at most one message. A step without a type gives no message, but its time has
  // already been taken into the session's times.
  void visit(std::uint64_t line, const JsonView& step) {
    const auto created_at = step["created_at"].string();
    const std::optional<contracts::TimestampMillis> time =
        created_at ? rfc3339_to_millis(*created_at) : std::nullopt;
    if (time) {
      // The first readable time is kept as the creation time and the last one read as the update
      // time, in file order and without comparing them: 09:00, 09:05, 09:03 gives 09:00 and 09:03.
      if (!created_at_) created_at_ = time;
      updated_at_ = time;
    }
    const auto type = step["type"].string();
    const auto content = step["content"].string();
    // The whole content is searched, not just the extracted request, because the workspace line
    // may stand outside the request markers. An input that names no workspace leaves the search
    // open for the next one.
    if (!working_directory_ && type == "USER_INPUT" && content) {
      working_directory_ = extract_workspace_from_info(*content);
    }
    if (!type) {
      count_skipped(skipped_, "step:missing_type");
      return;
    }

    const std::string number = std::to_string(step["step_index"].uint64().value_or(line));
    contracts::Message message;
    std::string_view local_kind;
    if (*type == "USER_INPUT") {
      message.role = MessageRole::User;
      local_kind = "user";
      std::string request = extract_user_request_text(content.value_or(""));
      // The title must be made before the request is moved into the message below. Inputs that are
      // only injected context are passed over, so a later request can still give the title.
      if (!title_ && is_title_candidate(request)) title_ = make_title(request);
      message.content.push_back(ContentPart{contracts::content::Text{std::move(request)}});
    } else if (*type == "PLANNER_RESPONSE") {
      message.role = MessageRole::Assistant;
      local_kind = "assistant";
      map_planner_response(step, content, number, message.content);
    } else if (*type == "SYSTEM_MESSAGE" || *type == "CONVERSATION_HISTORY") {
      message.role = MessageRole::System;
      local_kind = "system";
      message.content.push_back(
          ContentPart{contracts::content::Text{std::string(content.value_or(""))}});
    } else if (is_tool_step(*type)) {
      message.role = MessageRole::Tool;
      local_kind = "tool";
      std::string call_id;
      // A tool step is matched to a call by order alone: the oldest waiting call is answered
      // first. If planner step 4 made two calls, tool steps 5 and 6 answer "step_4_0" and
      // "step_4_1", and a tool step 7 with nothing left waiting gets "step_7".
      if (pending_calls_.empty()) {
        call_id = "step_" + number;
      } else {
        call_id = std::move(pending_calls_.front());
        pending_calls_.pop_front();
      }
      message.content.push_back(ContentPart{
          contracts::content::ToolResult{std::move(call_id), string_value(step["content"])}});
    } else {
      message.role = MessageRole::Unknown;
      local_kind = "unknown";
      // The whole step is kept as JSON, so content of an unlisted type is not lost.
      message.content.push_back(ContentPart{
          contracts::content::Unknown{std::string(*type), step.to_json_value()}});
      contracts::add_saturating(unknown_, 1);
      partial_ = true;
    }

    // For tool step 5 this is "step_5_tool". The kind and the type among the id parts tell apart
    // steps that share a number but differ in type.
    const std::string local_id = "step_" + number + "_" + std::string(local_kind);
    message.message_id = message_id_from_parts({native_id_, *type, "step_index", number, local_id});
    message.source_native_id = native_id_ + ":" + number;
    message.created_at = time;
    // Evidence points at the physical line, not at the step number, since the two can differ.
    message.evidence.push_back(
        jsonl_line_evidence(observation_id_, artifact_id_, content_hash_, line));
    append_message(messages_, std::move(message));
  }

  bool has_messages() const { return !messages_.empty(); }

  // Moves the title, the messages and the counts out of the mapper, so it may be called only once
  // and no step may be visited afterwards.
  AntigravityParsedTranscript finish(contracts::SessionId session_id,
                                     contracts::SourceArtifact artifact,
                                     const contracts::DetectionCandidate& candidate,
                                     contracts::TimestampMillis observed_at) {
    contracts::Session session;
    session.session_id = std::move(session_id);
    session.source_product = contracts::SourceProduct::antigravity();
    session.source_native_id = native_id_;
    session.title = std::move(title_);
    session.working_directory = std::move(working_directory_);
    session.created_at = created_at_;
    session.updated_at = updated_at_;

    AntigravityParsedTranscript parsed;
    parsed.output = assemble_session_output<AntigravitySessionOutput>(
        std::move(session), std::move(artifact), observation_id_, std::move(messages_), partial_,
        observed_at, candidate);
    parsed.skipped = std::move(skipped_);
    parsed.unknown = unknown_;
    return parsed;
  }

 private:
  // Text, then one tool call per element (each queued for the tool steps that answer it); with
  // neither, the thinking text, and without that the whole step as unknown content.
  void map_planner_response(const JsonView& step, std::optional<std::string_view> content,
                            const std::string& number, std::vector<ContentPart>& parts) {
    // Empty text adds no part, so a planner step with "" and no calls still reaches the thinking
    // fallback below.
    if (content && !content->empty()) {
      parts.push_back(ContentPart{contracts::content::Text{std::string(*content)}});
    }
    std::size_t index = 0;
    for (const JsonView call : step["tool_calls"].elements()) {
      std::string call_id = "step_" + number + "_" + std::to_string(index++);
      // The id is copied into the queue before it is moved into the part, so the call and its
      // later result carry the same text.
      pending_calls_.push_back(call_id);
      parts.push_back(ContentPart{contracts::content::ToolCall{
          std::move(call_id), std::string(call["name"].string().value_or("unknown_tool")),
          call["args"].to_json_value()}});
    }
    // The caller passes the part list of a new message, so an empty list here means that this step
    // gave neither text nor calls.
    if (!parts.empty()) return;
    if (const auto thinking = step["thinking"].string()) {
      std::string text = "Thinking:\n";
      text.append(*thinking);
      parts.push_back(ContentPart{contracts::content::Text{std::move(text)}});
    } else {
      parts.push_back(ContentPart{
          contracts::content::Unknown{std::string("PLANNER_RESPONSE"), step.to_json_value()}});
    }
  }

  std::string native_id_;
  contracts::SessionObservationId observation_id_;
  contracts::SourceArtifactId artifact_id_;
  // A view, not a copy: the hash string must outlive the mapper. parse_transcript holds it for the
  // whole parse.
  std::string_view content_hash_;

  // Ids of tool calls not yet answered, oldest first. The queue outlives the planner step that
  // filled it, and other kinds of step leave it untouched.
  std::deque<std::string> pending_calls_;
  std::optional<contracts::TimestampMillis> created_at_;
  std::optional<contracts::TimestampMillis> updated_at_;
  std::optional<std::string> working_directory_;
  std::optional<std::string> title_;
  // Set once a step of an unlisted type is met, and not cleared again.
  bool partial_ = false;
  contracts::MessageList messages_;
  SkippedCounts skipped_;
  std::uint64_t unknown_ = 0;
};

}  // namespace

contracts::StructuredError adapter_error(std::string_view code, ErrorCategory category,
                                         std::string_view message) {
  // The qualified name is needed, because this function hides the one of the same name in the
  // enclosing namespace.
  return adapter_runtime::adapter_error(kAdapterId, code, category, message);
}

contracts::StructuredError messages_missing_error() {
  return adapter_error("antigravity.messages_missing", ErrorCategory::CorruptData,
                       "The AntiGravity transcript contains no supported steps");
}

// Works on the path text without touching the file system. For
// "/x/brain/abc/.system_generated/logs/transcript.jsonl" the file name is removed, "logs" and
// ".system_generated" are passed over, and "abc" is returned.
std::string transcript_native_id(const std::filesystem::path& transcript,
                                 std::string_view content_hash) {
  // The enclosing directories' names, nearest last, as the path spells them ("." dropped).
  std::vector<std::string_view> names;
  const std::string_view text = transcript.native();
  std::size_t start = 0;
  // The bound includes the size itself, so an empty path or a trailing "/" gives one empty name,
  // which is dropped, and the loop then ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  // A path ending in "/" has no file name, so its last name is a directory and stays in the list.
  if (!names.empty() && transcript.has_filename()) names.pop_back();  // the file itself

  while (!names.empty()) {
    const std::string_view name = names.back();
    // What lies above ".." cannot be told from the text, and a name that is not valid UTF-8 cannot
    // serve as an id; both end the search and lead to the hash.
    if (name == ".." || !is_valid_utf8(name)) break;
    if (!is_layout_directory(name)) return std::string(name);
    names.pop_back();
  }
  // An id made this way follows the content, so it changes when the transcript does, unlike one
  // taken from a directory.
  std::string fallback = "transcript-";
  fallback.append(content_hash.substr(0, kFallbackHashChars));
  return fallback;
}

contracts::Result<std::vector<std::filesystem::path>> transcript_files(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits) {
  const bool root_is_file = is_regular_file_following_links(root);
  auto files = parsing::discover_regular_files(root, limits);
  if (!files) return files;
  // A file chosen as the root may have any name with the "jsonl" extension, while files found
  // below a folder must be named exactly "transcript.jsonl". A root "export.jsonl" is kept, but
  // the same file below a folder root is not; a file root with another extension gives an empty
  // list.
  std::erase_if(*files, [root_is_file](const std::filesystem::path& file) {
    if (file_extension(file) != std::string_view("jsonl")) return true;
    return !root_is_file && file.filename() != "transcript.jsonl";
  });
  return files;
}

std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_path_text(root, path, "transcript.jsonl");
}

contracts::Result<AntigravityParsedTranscript> parse_transcript(
    const std::filesystem::path& transcript, std::string_view relative_path,
    const contracts::SourceLocationId& source_location_id, contracts::TimestampMillis observed_at,
    const contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits) {
  // The hash comes first because the artifact, the observation id and the evidence of every
  // message are built from it.
  auto hashed = parsing::hash_bounded_file(transcript, limits.max_source_bytes);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  contracts::SourceArtifact artifact =
      parsed_source_artifact(source_location_id, relative_path, *hashed, observed_at);

  std::string native_id = transcript_native_id(transcript, hashed->content_hash);
  // Made from the adapter and the native id alone, so a conversation keeps its session id as its
  // transcript grows, while the observation id also takes in the hash. It must be made before
  // native_id is moved into the mapper.
  contracts::SessionId session_id =
      scoped_session_id(kAdapterId, "product_native_id", {std::string_view(native_id)});
  TranscriptMapper mapper(std::move(native_id),
                          observation_id_for(session_id, hashed->content_hash, candidate),
                          artifact.source_artifact_id, hashed->content_hash);
  auto summary = parsing::visit_json_lines(
      transcript, limits,
      [&mapper](std::uint64_t line, const JsonView& step) { mapper.visit(line, step); });
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The ids and evidence carry the hash of the first read, while the messages come from the
  // second. If the file changed in between, they would describe different bytes, so everything
  // mapped is dropped.
  if (!(hashed->snapshot == summary->snapshot)) {
    return std::unexpected(
        adapter_error("antigravity.source_changed_during_scan", ErrorCategory::Io,
                      "The AntiGravity transcript changed between hashing and parsing"));
  }
  // Checked after the snapshots, so a file that was emptied between the reads is reported as
  // changed, not as lacking messages.
  if (!mapper.has_messages()) return std::unexpected(messages_missing_error());
  return mapper.finish(std::move(session_id), std::move(artifact), candidate, observed_at);
}

contracts::Result<AntigravityPassResult> scan_source(
    const std::filesystem::path& root, const contracts::SourceLocationId& source_location_id,
    contracts::TimestampMillis observed_at, const contracts::DetectionCandidate& candidate,
    const parsing::ParsingLimits& limits) {
  // The candidate goes to the pass together with kSettings, which holds the error for a candidate
  // of another adapter; parse_transcript does not check it.
  return run_adapter_pass<AntigravitySessionOutput>(
      kSettings, root, source_location_id, candidate, limits, transcript_files, relative_path,
      [&](const std::filesystem::path& file, std::string_view relative) {
        return parse_transcript(file, relative, source_location_id, observed_at, candidate,
                                limits);
      });
}

}  // namespace vellumry::infrastructure::adapter_runtime::antigravity

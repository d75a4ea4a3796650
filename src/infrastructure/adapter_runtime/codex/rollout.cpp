/*
 * Turns one rollout file into a session with its messages, and runs that over a whole root for the
 * adapter pass. parse_rollout hashes the file, then reads it again line by line into a
 * RolloutMapper, which gathers identity, times, title and messages and stops at the first record
 * that breaks the metadata rules. The result is assembled only after the read succeeded, the file
 * proved unchanged, and both metadata and at least one message were found. The hash must come
 * first because the observation id and the evidence of each message are built from it.
 */
#include "infrastructure/adapter_runtime/codex/rollout.hpp"

#include <optional>
#include <utility>

#include "infrastructure/adapter_runtime/antigravity/text_rules.hpp"
#include "infrastructure/adapter_runtime/codex/records.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/adapter_runtime/source_paths.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {
namespace {

namespace contracts = domain::contracts;
using contracts::ErrorCategory;
using contracts::MessageRole;
using parsing::VisitControl;

// The second code has to stay equal to the one parse_rollout gives when the snapshots differ.
constexpr std::string_view kChangedFileCodes[] = {"source_changed_during_read",
                                                  "codex.source_changed_during_scan"};

const AdapterSettings kSettings{
    .adapter_id = kAdapterId,
    .product_label = kProductLabel,
    .invalid_detection_code = "codex.invalid_detection",
    .invalid_detection_message = "The selected detection candidate is not the Codex CLI adapter",
    .changed_file_codes = kChangedFileCodes,
    .count_unknown_parts = true,
};

// These types are known and dropped on purpose: they raise no count and do not make the session
// partial. Their timestamps still move updated_at_, which is set before the type is looked at.
bool is_passed_over(std::string_view type) {
  return type == "event_msg" || type == "turn_context" || type == "world_state";
}

// The state of one rollout while it is read. Before the first "session_meta" record no identity
// is known; from it on, the native id and everything derived from it are fixed.
class RolloutMapper {
 public:
  // Keeps a view of the hash and a reference to the candidate, so both must outlive the mapper.
  // The artifact id is held by value, which lets the caller move the artifact away at the end.
  RolloutMapper(contracts::SourceArtifactId artifact_id, std::string_view content_hash,
                const contracts::DetectionCandidate& candidate)
      : artifact_id_(std::move(artifact_id)), content_hash_(content_hash), candidate_(candidate) {}

  // Continue, or Stop with `error()` set when the record breaks the session-metadata rules.
  VisitControl visit(std::uint64_t line, const JsonView& record) {
    const auto timestamp = string_at(record, "timestamp");
    const std::optional<contracts::TimestampMillis> record_time =
        timestamp ? parse_timestamp(*timestamp) : std::nullopt;
    // The last readable time in file order wins, not the latest: records at 10:00, 10:05 and 10:03
    // give 10:03. A record without a readable time leaves the value alone.
    if (record_time) updated_at_ = record_time;

    const std::string_view type = string_at(record, "type").value_or("missing_type");
    if (type == "session_meta") return take_session_meta(record, record_time);
    if (type == "response_item") return take_response_item(line, record, record_time);
    if (is_passed_over(type)) return VisitControl::Continue;
    // A record of type "note" is counted under "record:note", one without a string type under
    // "record:missing_type".
    std::string reason = "record:";
    reason.append(type);
    count_unknown(reason);
    return VisitControl::Continue;
  }

  const std::optional<contracts::StructuredError>& error() const { return error_; }
  // The native id doubles as the mark that metadata was seen, since it is set together with the
  // session and observation ids. An id that is an empty string counts too.
  bool has_session_meta() const { return native_id_.has_value(); }
  bool has_messages() const { return !messages_.empty(); }

  // Moves the collected state out, so it may run once, after the read. The caller first checks
  // error(), has_session_meta() and has_messages(); without metadata the ids used here would still
  // be default values.
  CodexParsedRollout finish(contracts::SourceArtifact artifact,
                            contracts::TimestampMillis observed_at) {
    contracts::Session session;
    session.session_id = session_id_;
    session.source_product = contracts::SourceProduct::codex();
    session.source_native_id = native_id_;
    // The title text is kept whole while reading and shortened only here. With no qualifying user
    // text the session has no title.
    if (title_text_) session.title = antigravity::make_title(*title_text_);
    session.working_directory = std::move(working_directory_);
    session.created_at = created_at_;
    session.updated_at = updated_at_;

    CodexParsedRollout parsed;
    parsed.output = assemble_session_output<CodexSessionOutput>(
        std::move(session), std::move(artifact), observation_id_, std::move(messages_), partial_,
        observed_at, candidate_);
    parsed.skipped = std::move(skipped_);
    parsed.unknown = unknown_;
    return parsed;
  }

 private:
  VisitControl fail(std::string_view code, std::string_view message) {
    error_ = adapter_error(code, ErrorCategory::CorruptData, message);
    return VisitControl::Stop;
  }

  // For data the adapter could not interpret: it raises both counters and marks the session
  // partial. Reasoning items go to count_skipped directly, so the skipped counts can add up to
  // more than unknown_.
  void count_unknown(std::string_view reason) {
    contracts::add_saturating(unknown_, 1);
    count_skipped(skipped_, reason);
    partial_ = true;
  }

  // The first record fixes the identity. A later one must have a payload and name the same id,
  // otherwise the read stops with an error; this differs from the preview, where the last record
  // wins.
  VisitControl take_session_meta(const JsonView& record,
                                 std::optional<contracts::TimestampMillis> record_time) {
    const JsonView payload = record["payload"];
    if (!payload) {
      return fail("codex.session_metadata_missing",
                  "The Codex session metadata record has no payload");
    }
    const auto native_id = session_native_id(payload);
    if (!native_id) {
      error_ = session_id_missing_error();
      return VisitControl::Stop;
    }
    if (native_id_) {
      if (*native_id != *native_id_) {
        return fail("codex.conflicting_session_metadata",
                    "The Codex rollout declares more than one session id");
      }
      return VisitControl::Continue;  // a repeat; its time and working directory are not used
    }
    native_id_ = std::string(*native_id);
    // The session id rests on the adapter and the native id, not on path or content. The
    // observation id adds the content hash and needs the session id, hence the order.
    session_id_ = scoped_session_id(kAdapterId, "product_native_id", {*native_id});
    observation_id_ = observation_id_for(session_id_, content_hash_, candidate_);
    const auto payload_time = string_at(payload, "timestamp");
    // An unreadable payload time is treated like a missing one, and the record's own time takes
    // its place.
    created_at_ = payload_time ? parse_timestamp(*payload_time) : std::nullopt;
    if (!created_at_) created_at_ = record_time;
    if (const auto cwd = string_at(payload, "cwd")) working_directory_ = std::string(*cwd);
    return VisitControl::Continue;
  }

  VisitControl take_response_item(std::uint64_t line, const JsonView& record,
                                  std::optional<contracts::TimestampMillis> record_time) {
    const JsonView payload = record["payload"];
    // This test and the one for reasoning come before the metadata check, so such items may
    // precede the metadata record without failing the rollout.
    if (!payload) {
      count_unknown("response_item.missing_payload");
      return VisitControl::Continue;
    }
    if (string_at(payload, "type") == "reasoning") {
      // Counted as skipped but not as unknown, so a rollout with reasoning items is not partial on
      // their account.
      count_skipped(skipped_, "reasoning");
      return VisitControl::Continue;
    }
    // Mapping needs the native id for message ids and the observation id for evidence, and neither
    // exists before the metadata record.
    if (!native_id_) {
      return fail("codex.session_metadata_out_of_order",
                  "A Codex response item appears before its session metadata");
    }
    contracts::Message message = map_response_item(payload, line, record_time, *native_id_,
                                                   observation_id_, artifact_id_, content_hash_);
    // The message is kept in both cases; the flag only records that its role or its time could not
    // be determined.
    if (message.role == MessageRole::Unknown || !record_time) partial_ = true;
    // Later user messages are tried until one has a passing text part. If the first holds just an
    // <environment_context> block, the title comes from the next one that qualifies.
    if (message.role == MessageRole::User && !title_text_) {
      for (const contracts::ContentPart& part : message.content) {
        const auto text = text_content(part);
        if (text && passes_injected_text_test(*text)) {
          title_text_ = std::string(*text);
          break;
        }
      }
    }
    append_message(messages_, std::move(message));
    return VisitControl::Continue;
  }

  contracts::SourceArtifactId artifact_id_;
  std::string_view content_hash_;
  const contracts::DetectionCandidate& candidate_;

  std::optional<std::string> native_id_;
  contracts::SessionId session_id_;
  contracts::SessionObservationId observation_id_;
  std::optional<contracts::TimestampMillis> created_at_;
  std::optional<contracts::TimestampMillis> updated_at_;
  std::optional<std::string> working_directory_;
  std::optional<std::string> title_text_;
  // Once raised it stays raised. An unknown record, an item without payload, an unknown role or a
  // message without a time each suffice.
  bool partial_ = false;
  contracts::MessageList messages_;
  SkippedCounts skipped_;
  std::uint64_t unknown_ = 0;
  std::optional<contracts::StructuredError> error_;
};

}  // namespace

contracts::StructuredError adapter_error(std::string_view code, ErrorCategory category,
                                         std::string_view message) {
  // Qualified because this function's own name hides the shared one in the enclosing namespace.
  return adapter_runtime::adapter_error(kAdapterId, code, category, message);
}

// Also returned by the preview's session_missing_error, so preview and full parse report the same
// fault alike.
contracts::StructuredError session_metadata_missing_error() {
  return adapter_error("codex.session_metadata_missing", ErrorCategory::CorruptData,
                       "The Codex rollout has no session metadata record");
}

contracts::StructuredError session_id_missing_error() {
  return adapter_error("codex.session_id_missing", ErrorCategory::CorruptData,
                       "The Codex rollout metadata has no stable session id");
}

contracts::Result<std::vector<std::filesystem::path>> rollout_files(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits) {
  auto files = parsing::discover_regular_files(root, limits);
  if (!files) return files;
  // Filters in place and keeps the order of the listing: a.jsonl stays, a.json goes. An empty
  // result is not an error here.
  std::erase_if(*files, [](const std::filesystem::path& file) {
    return file_extension(file) != std::string_view("jsonl");
  });
  return files;
}

std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_path_text(root, path, "rollout.jsonl");
}

contracts::Result<CodexParsedRollout> parse_rollout(
    const std::filesystem::path& rollout, std::string_view relative_path,
    const contracts::SourceLocationId& source_location_id, contracts::TimestampMillis observed_at,
    const contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits) {
  auto hashed = parsing::hash_bounded_file(rollout, limits.max_source_bytes);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  contracts::SourceArtifact artifact =
      parsed_source_artifact(source_location_id, relative_path, *hashed, observed_at);

  // The mapper's view of the hash points into hashed, which lives until this function returns.
  RolloutMapper mapper(artifact.source_artifact_id, hashed->content_hash, candidate);
  auto summary = parsing::visit_json_lines_until(
      rollout, limits,
      [&mapper](std::uint64_t line, const JsonView& record) { return mapper.visit(line, record); });
  // A reader failure (a file that changed under the read included) outranks a record's error:
  // what the record said cannot be trusted then, and a changed file is retried later.
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (mapper.error()) return std::unexpected(*mapper.error());
  // Hash and records come from two separate reads. Equal snapshots tie them together; without this
  // check the ids and evidence could carry the hash of other content than the messages.
  if (!(hashed->snapshot == summary->snapshot)) {
    return std::unexpected(adapter_error("codex.source_changed_during_scan", ErrorCategory::Io,
                                         "The Codex rollout changed between hashing and parsing"));
  }
  // Tested before the messages, so an empty file is reported as lacking metadata.
  if (!mapper.has_session_meta()) return std::unexpected(session_metadata_missing_error());
  // Passed-over records, reasoning and items without payload add no message, so a rollout made up
  // of these and its metadata ends here.
  if (!mapper.has_messages()) {
    return std::unexpected(adapter_error("codex.messages_missing", ErrorCategory::CorruptData,
                                         "The Codex rollout contains no supported response items"));
  }
  return mapper.finish(std::move(artifact), observed_at);
}

contracts::Result<CodexPassResult> scan_source(
    const std::filesystem::path& root, const contracts::SourceLocationId& source_location_id,
    contracts::TimestampMillis observed_at, const contracts::DetectionCandidate& candidate,
    const parsing::ParsingLimits& limits) {
  // The shared pass gets listing, naming and parsing as separate functions. Only the parse step
  // needs observed_at, which reaches it through the capture.
  return run_adapter_pass<CodexSessionOutput>(
      kSettings, root, source_location_id, candidate, limits, rollout_files, relative_path,
      [&](const std::filesystem::path& file, std::string_view relative) {
        return parse_rollout(file, relative, source_location_id, observed_at, candidate, limits);
      });
}

}  // namespace vellumry::infrastructure::adapter_runtime::codex

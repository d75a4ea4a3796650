/*
 * Builds one catalogue entry for each Claude Code transcript found at a root, from the file's
 * metadata and a preview of its records. The listing comes first; then each file gets its
 * metadata, an identity made from it, and a preview that is either recalled from the memo under
 * that identity or read by streaming the records through PreviewReader. Entries leave through a
 * sink, and discover_catalog is the variant whose sink fills a vector. A preview that fails stays
 * inside its entry as an error, whereas a failed listing or stat ends the whole run. The rules for
 * human records and title texts used by the preview are defined here too.
 */
#include "infrastructure/adapter_runtime/claude_code/catalog.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "infrastructure/adapter_runtime/claude_code/records.hpp"
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"
#include "infrastructure/adapter_runtime/source_paths.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/parsing/parsing_error.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {
namespace {

namespace contracts = domain::contracts;

// What one preview read keeps; a first-message title stays open until a human record with
// text gives one.
class PreviewReader {
 public:
  // Called once per record in file order. Session id, working directory and creation time come
  // from the first record that supplies them, while an explicit title is replaced by every later
  // one that is not blank.
  void visit(const JsonView& record) {
    // A later, different id is ignored here; the full parse is what rejects a transcript with two
    // ids.
    if (!preview_.native_session_id) {
      if (const auto id = session_native_id(record)) preview_.native_session_id = std::string(*id);
    }
    if (!preview_.working_directory) {
      if (const auto cwd = string_at(record, "cwd")) preview_.working_directory = std::string(*cwd);
    }
    // A record without a usable timestamp leaves the field empty, so the next record gets its
    // turn.
    if (!preview_.created_at) preview_.created_at = timestamp_at(record);

    const auto type = string_at(record, "type");
    // The last title with text wins whichever of the two types it has: a custom-title "A" followed
    // by an ai-title "B" gives "B". A blank title changes nothing.
    if (type == "custom-title" || type == "ai-title") {
      if (const auto title = title_at(record)) {
        const std::string_view trimmed = trim_white_space(*title);
        if (!trimmed.empty()) {
          explicit_title_ = std::string(trimmed);
          return;
        }
      }
    }
    if (!first_message_title_ && is_human_user_record(record)) {
      // A plain string content arrives here even when it is blank, hence the check. If no
      // candidate has text, the title stays open for a later human record. The candidates are
      // views into the record, so make_title has to build its own string before the visit ends.
      for (std::string_view candidate : message_text(record)) {
        if (is_blank(candidate)) continue;
        first_message_title_ = make_title(candidate);
        break;
      }
    }
  }

  // An explicit title beats the first message wherever the two stood in the file. The members are
  // moved out, so the reader is used up afterwards; the && qualifier makes the caller say so.
  ClaudeCodeSessionPreview finish() && {
    preview_.title = explicit_title_ ? std::move(explicit_title_) : std::move(first_message_title_);
    return std::move(preview_);
  }

 private:
  ClaudeCodeSessionPreview preview_;
  std::optional<std::string> explicit_title_;
  std::optional<std::string> first_message_title_;
};

// The error number comes in as an argument so that it is captured before the string work below can
// change errno.
contracts::StructuredError metadata_failed(int errno_value) {
  std::string message = "A Claude Code transcript could not be inspected: ";
  message.append(std::strerror(errno_value));
  return adapter_error("claude_code.source_metadata_failed", contracts::ErrorCategory::Io, message);
}

}  // namespace

bool is_human_user_record(const JsonView& record) {
  if (string_at(record, "type") != "user") return false;
  // Only a JSON true marks a record as meta; a missing or non-boolean value does not.
  if (record["isMeta"].boolean() == true) return false;
  // A record that names no origin kind counts as human; only a string other than "human" rules it
  // out.
  if (const auto kind = record["origin"]["kind"].string(); kind && *kind != "human") return false;
  const JsonView content = record["message"]["content"];
  if (content.is_string()) return true;
  if (!content.is_array()) return false;
  bool has_text = false;
  for (const JsonView element : content.elements()) {
    const auto type = element["type"].string();
    // One tool result rejects the record even after a text element was seen, so [text,
    // tool_result] is not human. The loop therefore cannot stop at the first text.
    if (type == "tool_result") return false;
    if (type == "text") has_text = true;
  }
  return has_text;
}

// The result borrows from the record and must not outlive it. A string content is returned as the
// only candidate even if blank, while blank text elements are left out.
std::vector<std::string_view> message_text(const JsonView& record) {
  const JsonView content = record["message"]["content"];
  if (const auto text = content.string()) return {*text};
  std::vector<std::string_view> candidates;
  for (const JsonView element : content.elements()) {
    if (element["type"].string() != "text") continue;
    const auto text = element["text"].string();
    if (text && !is_blank(*text)) candidates.push_back(*text);
  }
  return candidates;
}

std::optional<contracts::TimestampMillis> modified_millis(std::int64_t seconds,
                                                          std::int64_t nanoseconds) {
  // Negative values have to go before the casts below, which would turn them into huge unsigned
  // numbers.
  if (seconds < 0 || nanoseconds < 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<contracts::TimestampMillis>::max();
  const auto whole_seconds = static_cast<std::uint64_t>(seconds);
  // Whole milliseconds only, with the rest cut off: 12 seconds and 345678901 nanoseconds give 345
  // here and 12345 as the result.
  const std::uint64_t sub_second = static_cast<std::uint64_t>(nanoseconds) / 1000000;
  // The limit is rearranged into a division so that the check itself cannot overflow; whatever
  // passes it makes the multiplication and addition below fit.
  if (whole_seconds > (kMax - sub_second) / 1000) return std::nullopt;
  return whole_seconds * 1000 + sub_second;
}

contracts::Result<ClaudeCodeSessionPreview> read_transcript_preview(
    const std::filesystem::path& transcript, const parsing::ParsingLimits& limits) {
  PreviewReader reader;
  auto summary = parsing::visit_json_lines(
      transcript, limits, [&reader](std::uint64_t, const JsonView& record) { reader.visit(record); });
  // A read that fails part way drops the fields gathered so far, so a caller gets a whole preview
  // or an error.
  if (!summary) return std::unexpected(std::move(summary.error()));
  return std::move(reader).finish();
}

contracts::Result<void> discover_catalog_entries(const std::filesystem::path& root,
                                                const parsing::ParsingLimits& limits,
                                                const parsing::SkippedSourceVisitor& on_skipped,
                                                parsing::PreviewMemo<ClaudeCodeSessionPreview>* memo,
                                                const CatalogEntrySink& sink) {
  // The number of files the memo keeps is passed on as the expected file count; without a memo it
  // is 0.
  auto transcripts = list_main_transcripts(root, limits, on_skipped, memo ? memo->kept_files() : 0);
  if (!transcripts) {
    return std::unexpected(std::move(transcripts.error().with_detail("relative_path", kRootRelativePath)));
  }

  // Only `expect` may be left unset. `take` is called without a check, so the caller has to
  // provide it.
  if (sink.expect) sink.expect(transcripts->size());
  const bool root_is_file = is_regular_file_following_links(root);
  for (parsing::ListedFile& listed : *transcripts) {
    // Each listed path is let go once its entry is made, so that the listing's paths and its
    // entries are not all held together.
    const std::string transcript = std::exchange(listed.path, {});
    const auto below = path_below_root(std::string_view(root.native()), transcript);
    // Skipping a file here is why the number given to `expect` is only an upper bound.
    if (below && !is_valid_utf8(*below)) {
      if (on_skipped) {
        on_skipped({std::filesystem::path(transcript),
                    parsing::parsing_error(parsing::ParsingFailure::SourcePathNotUtf8)});
      }
      continue;
    }
    ClaudeCodeCatalogEntry entry;
    entry.relative_path =
        relative_path_text(root, root_is_file, std::string_view(transcript), kTranscriptFallbackName);

    struct stat metadata {};
    // Metadata the listing already gathered saves a second system call. Otherwise stat is used,
    // which follows symbolic links, so size and time are those of the target.
    if (listed.metadata) {
      metadata = listed.metadata->as_stat();
    } else if (::stat(transcript.c_str(), &metadata) != 0) {
      return std::unexpected(metadata_failed(errno).with_detail("relative_path", entry.relative_path));
    }
    entry.byte_length = static_cast<std::uint64_t>(metadata.st_size);
    entry.updated_at = modified_millis(metadata.st_mtim.tv_sec, metadata.st_mtim.tv_nsec);

    // An unreadable preview still lists the transcript, by its file name.
    ClaudeCodeSessionPreview preview;
    // The identity rests on metadata taken before the file is opened, so a preview is remembered
    // under the state the file had before the read.
    const contracts::FileIdentity identity = parsing::file_identity(std::string_view(transcript), metadata);
    entry.identity = identity;
    if (auto recalled = memo ? memo->recall(entry.relative_path, identity) : std::nullopt) {
      preview = std::move(*recalled);
    } else if (auto read = read_transcript_preview(std::filesystem::path(transcript), limits)) {
      preview = std::move(*read);
      // This has to come before the preview's strings are moved into the entry below, or the memo
      // would be given emptied ones. A failed read is not remembered, so the next listing tries
      // that file again.
      if (memo) memo->remember(entry.relative_path, identity, preview);
    } else {
      entry.preview_error = std::move(read.error().with_detail("relative_path", entry.relative_path));
    }
    if (preview.native_session_id) {
      entry.native_session_id = std::move(*preview.native_session_id);
      entry.native_session_id_read = true;
    } else {
      // session_missing is set only if the preview itself succeeded, so an entry never carries
      // both errors. A recalled preview without a session id gets the error as well.
      if (!entry.preview_error) {
        entry.session_missing =
            session_id_missing_error().with_detail("relative_path", entry.relative_path);
      }
      // The file name stands in for the id: "abc.jsonl" gives "abc". The relative path is used if
      // the stem has no text.
      const std::string stem = lossy_path_text(std::filesystem::path(transcript).stem());
      entry.native_session_id = stem.empty() ? entry.relative_path : stem;
    }
    entry.created_at = preview.created_at;
    entry.title = std::move(preview.title);
    entry.working_directory = std::move(preview.working_directory);
    sink.take(std::move(entry));
  }
  return {};
}

contracts::Result<std::vector<ClaudeCodeCatalogEntry>> discover_catalog(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped,
    parsing::PreviewMemo<ClaudeCodeSessionPreview>* memo) {
  std::vector<ClaudeCodeCatalogEntry> entries;
  const CatalogEntrySink sink{[&entries](std::size_t count) { entries.reserve(count); },
                              [&entries](ClaudeCodeCatalogEntry&& entry) { entries.push_back(std::move(entry)); }};
  // On failure the local vector goes away together with the entries already collected, so no
  // partial catalogue is returned.
  if (auto listed = discover_catalog_entries(root, limits, on_skipped, memo, sink); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return entries;
}

}  // namespace vellumry::infrastructure::adapter_runtime::claude_code

/*
 * Lists the conversations below a root by joining three sources. The database files in the
 * conversations folder decide which entries exist, the summary database gives the preferred title
 * and time, and each transcript gives the preferred workspace and a fallback title. The summaries
 * are read once, before the files are gone through, and transcript previews can come from a memo
 * the caller passes in. Ids become path components, so they are checked before a path is built
 * from them. A summary database that cannot be read or an unsafe file name ends the whole listing,
 * while an unreadable transcript costs one entry its preview.
 */
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/adapter_runtime/antigravity/text_rules.hpp"
#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"
#include "infrastructure/adapter_runtime/source_paths.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/adapter_runtime/time.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/folder_faults.hpp"
#include "infrastructure/parsing/json.hpp"
#include "infrastructure/parsing/parsing_error.hpp"
#include "infrastructure/parsing/sqlite.hpp"

namespace vellumry::infrastructure::adapter_runtime::antigravity {
namespace {

namespace contracts = domain::contracts;
using contracts::ErrorCategory;
using parsing::JsonView;
using parsing::SqliteValue;
using SummaryMap = std::map<std::string, ConversationSummary, std::less<>>;

constexpr std::string_view kFileScheme = "file://";

// Why the folder cannot be opened for listing, if it cannot.
std::optional<contracts::StructuredError> unreadable_folder(const std::filesystem::path& folder) {
  // A nonzero injected value is reported just as an errno from a real open would be.
  if (const int injected = parsing::injected_folder_open_fault(folder)) {
    return parsing::io_parsing_error("source_read_dir", injected);
  }
  // The open is only a probe and nothing is listed through it. O_DIRECTORY makes it fail for
  // anything but a folder, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return parsing::io_parsing_error("source_read_dir", errno);
  ::close(fd);
  return std::nullopt;
}

// Null for a cell that holds anything but text, which the caller treats as a missing value.
const std::string* text_cell(const SqliteValue& value) { return std::get_if<std::string>(&value); }

// The digit's value from 0 to 15, or -1 for any other character, so a caller must test the sign
// before using it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes turned into their bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  // Decoding never makes the text longer, so this one reservation is enough.
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%20" passes with 0 + 2 < 3, while a final "%4" is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes all three characters. Decoded bytes are
        // not scanned again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

// Milliseconds of a file's modification time; absent before the epoch or past 64 bits.
std::optional<contracts::TimestampMillis> modified_millis(const struct stat& metadata) {
  const auto seconds = metadata.st_mtim.tv_sec;
  const auto nanos = metadata.st_mtim.tv_nsec;
  if (seconds < 0 || nanos < 0) return std::nullopt;
  const auto whole = static_cast<std::uint64_t>(seconds);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The part below a millisecond is cut off: 12 s and 345,678,901 ns give 12,345 ms.
  const std::uint64_t part = static_cast<std::uint64_t>(nanos) / 1'000'000;
  // Tested before the multiplication, because an unsigned product would wrap around silently
  // instead of failing.
  if (whole > (kMax - part) / 1000) return std::nullopt;
  return whole * 1000 + part;
}

// The message does not say which file it was; `discover_catalog` adds the relative path.
contracts::StructuredError invalid_conversation_file() {
  return adapter_error("antigravity.invalid_conversation_id", ErrorCategory::InvalidInput,
                       "An AntiGravity conversation database has an unsafe file name");
}

// The conversation id of a listed file (valid UTF-8), or nothing when the file is not a
// conversation database.
contracts::Result<std::optional<std::string>> conversation_id_of(
    const std::filesystem::path& file) {
  // The result has three outcomes: an error for an unsafe name, an empty value for a file to pass
  // over, and otherwise the id.
  if (file_extension(file) != std::string_view("db")) return std::nullopt;
  const std::string name = file.filename().native();
  // The last dot ends the id, so "a.b.db" gives "a.b".
  const std::string_view stem = std::string_view(name).substr(0, name.rfind('.'));
  // A name can be legal for a file and still not serve as an id: "...db" has the stem "..", which
  // would climb out of the `brain` folder when used as a path component.
  if (!is_safe_native_id(stem)) return std::unexpected(invalid_conversation_file());
  return std::optional<std::string>(std::string(stem));
}

// Whether the conversation's transcript can be read: a missing one is simply absent, one that
// cannot even be inspected is reported by its `brain/<id>` folder.
bool transcript_present(const std::filesystem::path& root, const std::filesystem::path& transcript,
                        std::string_view conversation_id,
                        const parsing::SkippedSourceVisitor& on_skipped) {
  struct stat metadata {};
  const int failure = parsing::inspect_path(transcript, true, metadata);
  // A folder or device in the transcript's place counts as absent and is not reported.
  if (failure == 0) return S_ISREG(metadata.st_mode);
  // ENOENT and ENOTDIR both mean that there is no such path. Other failures are reported if a
  // visitor was given, but the answer is still false, so the conversation stays listed without a
  // preview.
  if (failure != ENOENT && failure != ENOTDIR && on_skipped) {
    on_skipped({root / kBrainFolder / conversation_id, parsing::io_parsing_error("source_read_dir", failure)});
  }
  return false;
}

}  // namespace

bool is_safe_native_id(std::string_view text) {
  // The length 3 is given because the set ends in a NUL, which would otherwise end the literal
  // after two characters. Dots are refused only as the whole name, so "a..b" passes.
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

contracts::Result<std::filesystem::path> transcript_path(const std::filesystem::path& root,
                                                         std::string_view conversation_id) {
  // The path is only put together here and nothing on disk is looked at, so a returned path does
  // not mean that the transcript exists.
  if (!is_safe_native_id(conversation_id)) {
    return std::unexpected(adapter_error("antigravity.invalid_conversation_id",
                                         ErrorCategory::InvalidInput,
                                         "The AntiGravity conversation id is unsafe"));
  }
  return root / kBrainFolder / conversation_id / ".system_generated" / "logs" / "transcript.jsonl";
}

std::optional<std::string> workspace_from_uris(std::string_view workspace_uris) {
  auto parsed = parsing::parse_foreign_json(workspace_uris);
  if (!parsed) return std::nullopt;
  // This refers into `parsed`, which must live as long as `uris` is used.
  const nlohmann::json& uris = parsed->get();
  if (!uris.is_array() || uris.empty()) return std::nullopt;
  for (const nlohmann::json& uri : uris) {
    if (!uri.is_string()) return std::nullopt;
  }
  const std::string& first = uris.front().get_ref<const std::string&>();
  // Text without the scheme is returned unchanged, with any "%" escapes left in it.
  if (!first.starts_with(kFileScheme)) return first;
  const std::string_view path = std::string_view(first).substr(kFileScheme.size());
  // A file URI escapes spaces and non-ASCII bytes; text that does not decode to UTF-8 is kept.
  std::string decoded = percent_decode(path);
  // "/a%20b" becomes "/a b", but "/a%FF" would give a lone 0xFF byte and so keeps its escaped
  // form.
  if (lossy_utf8(decoded) != decoded) return std::string(path);
  return decoded;
}

std::optional<std::uint64_t> summary_time_millis(std::string_view text) {
  std::string normalized(text);
  // Only the first space is replaced, the one between date and time; a later one is left for the
  // time parser to judge.
  if (const std::size_t space = normalized.find(' '); space != std::string::npos) {
    normalized[space] = 'T';
  }
  return rfc3339_to_millis(normalized);
}

contracts::Result<SummaryMap> read_conversation_summaries(const std::filesystem::path& database,
                                                          const parsing::ParsingLimits& limits) {
  auto reader = parsing::ReadOnlySqlite::open(database, limits);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto tables = reader->list_tables();
  if (!tables) return std::unexpected(std::move(tables.error()));
  SummaryMap summaries;
  // A database without the table gives an empty map and no error, so the listing goes on with
  // transcripts and file times.
  if (std::ranges::find(*tables, kSummaryTable) == tables->end()) return summaries;

  // The order of these names fixes the cell indices 0 to 3 used below; change both together.
  static const std::vector<std::string> kColumns = {"conversation_id", "preview",
                                                    "workspace_uris", "last_modified_time"};
  // One page is asked for, with `max_sqlite_rows` as its limit. A conversation without a row here
  // is still listed, only without a summary.
  auto rows = reader->read_table_page(kSummaryTable, kColumns, 0, limits.max_sqlite_rows);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const parsing::SqliteRow& row : *rows) {
    if (row.size() != kColumns.size()) continue;
    const std::string* id = text_cell(row[0]);
    // An unsafe id skips the row instead of failing: no listed file could match it, since file ids
    // pass the same check.
    if (id == nullptr || !is_safe_native_id(*id)) continue;
    ConversationSummary summary;
    // A blank preview stays absent, so that the transcript's title can take its place.
    if (const std::string* preview = text_cell(row[1]); preview && !is_blank(*preview)) {
      summary.preview = *preview;
    }
    if (const std::string* uris = text_cell(row[2])) summary.workspace = workspace_from_uris(*uris);
    if (const std::string* time = text_cell(row[3])) {
      summary.last_modified_time = summary_time_millis(*time);
    }
    // When an id repeats, the later row replaces the earlier one whole, including fields that the
    // later row leaves absent.
    summaries.insert_or_assign(*id, std::move(summary));
  }
  return summaries;
}

contracts::Result<AntigravitySessionPreview> read_transcript_preview(
    const std::filesystem::path& transcript, const parsing::ParsingLimits& limits) {
  AntigravitySessionPreview preview;
  auto summary = parsing::visit_json_lines_until(
      transcript, limits, [&preview](std::uint64_t, const JsonView& step) {
        const auto type = step["type"].string();
        // Set for a step of any type, before user input is singled out; `discover_catalog` reports
        // messages as missing when it stays false.
        if (type) preview.has_steps = true;
        const auto content = step["content"].string();
        if (type != "USER_INPUT" || !content) {
          return parsing::VisitControl::Continue;
        }
        // The first workspace found is kept, even when the request in the same step turns out not
        // to fit as a title.
        if (!preview.workspace) preview.workspace = extract_workspace_from_info(*content);
        const std::string request = extract_user_request_text(*content);
        if (!is_title_candidate(request)) return parsing::VisitControl::Continue;
        preview.title = make_title(request);
        // Reading ends at the first usable title, so a workspace named only in a later step is not
        // picked up. When no step gives a title, the preview is still returned, without one.
        return parsing::VisitControl::Stop;
      });
  if (!summary) return std::unexpected(std::move(summary.error()));
  return preview;
}

contracts::Result<std::vector<AntigravityCatalogEntry>> discover_catalog(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped,
    parsing::PreviewMemo<AntigravitySessionPreview>* memo) {
  const std::filesystem::path database = root / kSummaryDatabaseName;
  SummaryMap summaries;
  // A missing summary database is an ordinary case and leaves the map empty; one that is there but
  // fails to read ends the listing.
  if (is_regular_file_following_links(database)) {
    auto read = read_conversation_summaries(database, limits);
    if (!read) {
      return std::unexpected(std::move(read.error().with_detail("relative_path", kSummaryDatabaseName)));
    }
    summaries = std::move(*read);
  }

  auto files = parsing::list_regular_files(root / kConversationsFolder, limits, on_skipped);
  // The root is probed only after the listing has failed, so a normal pass costs no extra open.
  if (!files) {
    // The folder fails with the root when the root itself cannot be read: the root is named then.
    if (auto unreadable = unreadable_folder(root)) {
      return std::unexpected(std::move(unreadable->with_detail("relative_path", kRootRelativePath)));
    }
    return std::unexpected(std::move(files.error().with_detail("relative_path", kConversationsFolder)));
  }

  std::vector<AntigravityCatalogEntry> entries;
  for (parsing::ListedFile& listed : *files) {
    // The path is taken out of the listed entry, which is used below only for its metadata.
    const std::filesystem::path file(std::exchange(listed.path, {}));
    // This comes before `conversation_id_of`, which expects valid UTF-8. Only database files are
    // reported here; files of other kinds are dropped silently further down.
    if (const auto below = path_below_root(root, file);
        file_extension(file) == std::string_view("db") && below && !is_valid_utf8(*below)) {
      if (on_skipped) on_skipped({file, parsing::parsing_error(parsing::ParsingFailure::SourcePathNotUtf8)});
      continue;
    }
    const auto below = path_below_root(root, file);
    const std::string relative = below ? lossy_utf8(*below) : lossy_path_text(file);
    auto id = conversation_id_of(file);
    if (!id) return std::unexpected(std::move(id.error().with_detail("relative_path", relative)));
    if (!*id) continue;
    struct stat metadata {};
    // Metadata gathered during the listing saves a second look at the file. When it has to be
    // fetched here and that fails, the whole listing fails.
    if (listed.metadata) {
      metadata = listed.metadata->as_stat();
    } else if (::stat(file.c_str(), &metadata) != 0) {
      return std::unexpected(
          adapter_error("antigravity.source_metadata_failed", ErrorCategory::Io,
                        "An AntiGravity conversation database could not be inspected")
              .with_detail("relative_path", relative));
    }

    AntigravityCatalogEntry entry;
    entry.conversation_id = std::move(**id);
    const auto found = summaries.find(entry.conversation_id);
    // Points into the map, which the loop does not change. It is null when the conversation has no
    // row, so each use below tests it.
    const ConversationSummary* summary = found == summaries.end() ? nullptr : &found->second;

    AntigravitySessionPreview preview;
    if (auto path = transcript_path(root, entry.conversation_id);
        path && transcript_present(root, *path, entry.conversation_id, on_skipped)) {
      // Set before the read, so it stays true for a transcript that is there but gives a preview
      // error.
      entry.transcript_found = true;
      // A transcript that cannot be read only loses its preview.
      const auto transcript_below = path_below_root(root, *path);
      // This text is also the key under which the memo keeps the preview.
      const std::string transcript_relative =
          transcript_below ? lossy_utf8(*transcript_below) : lossy_path_text(*path);
      // Taken before the read: a write during it moves the identity, and the next listing reads
      // the transcript again.
      struct stat transcript_metadata {};
      std::optional<contracts::FileIdentity> identity;
      if (memo && ::stat(path->c_str(), &transcript_metadata) == 0) {
        identity = parsing::file_identity(*path, transcript_metadata);
      }
      // An identity exists only when `memo` is not null, so testing it covers both. Without one
      // the transcript is read afresh and not remembered.
      auto read = identity ? memo->recall(transcript_relative, *identity) : std::nullopt;
      if (!read) {
        auto fresh = read_transcript_preview(*path, limits);
        if (!fresh) {
          // A failed read is not put into the memo, so the next listing tries the transcript
          // again.
          entry.preview_error = std::move(fresh.error().with_detail("relative_path", transcript_relative));
        } else {
          read = std::move(*fresh);
          // The memo gets the preview here, before it is moved from below.
          if (identity) memo->remember(transcript_relative, *identity, *read);
        }
      }
      if (read) {
        preview = std::move(*read);
        // This runs for recalled previews too, because `has_steps` is kept with them. The
        // conversation is still listed, with the error attached.
        if (!preview.has_steps) {
          entry.session_missing =
              messages_missing_error().with_detail("relative_path", transcript_relative);
        }
      }
    }

    // Without a summary time this falls back to the modification time of the conversation
    // database, not of the transcript, and stays absent when that time is out of range.
    entry.updated_at = summary && summary->last_modified_time ? summary->last_modified_time
                                                              : modified_millis(metadata);
    entry.relative_path = relative;
    entry.title = summary && summary->preview ? summary->preview : std::move(preview.title);
    // The preference is the reverse of the title's: the transcript's workspace comes first and the
    // summary's fills in when there is none.
    entry.working_directory = preview.workspace ? std::move(preview.workspace)
                                                : (summary ? summary->workspace : std::nullopt);
    entry.byte_length = static_cast<std::uint64_t>(metadata.st_size);
    entries.push_back(std::move(entry));
  }
  // Sorting by id makes the result independent of the order in which the folder was listed;
  // entries with equal ids would keep that order.
  std::ranges::stable_sort(entries, std::less<>(), &AntigravityCatalogEntry::conversation_id);
  return entries;
}

}  // namespace vellumry::infrastructure::adapter_runtime::antigravity

/*
 * Rebuilds a session's full view from its source file. The stored session supplies a source key
 * and a product id; the key is checked, the product selects the root and the way to the file, and
 * the built-in detection goes with that file into the parser. Each stage returns its own error at
 * once, so a later one runs only on values already checked. An id without a stored session is a
 * success with no value.
 */
#include "application/scanning/session_view_parsing.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "application/scanning/source_parsing.hpp"
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"

namespace vellumry::application {

namespace fs = std::filesystem;
namespace runtime = infrastructure::adapter_runtime;
using contracts::Result;
using contracts::StructuredError;
using session_library::SessionView;

namespace {

StructuredError view_error(std::string_view code, std::string_view message) {
  return StructuredError(code, "application", contracts::ErrorCategory::Io, message, true);
}

// Antigravity leaves the switch for the final return, which also gives the function a result for a
// value outside the enum.
std::string_view empty_parse_message(LocalSource source) {
  switch (source) {
    case LocalSource::ClaudeCode:
      return "The selected Claude Code source did not contain a readable Session";
    case LocalSource::Codex:
      return "The selected Codex source did not contain a readable Session";
    case LocalSource::Antigravity:
      break;
  }
  return "The selected AntiGravity source did not contain a readable Session";
}

// An id outside these three gives no value, which the caller turns into an error before any path
// is built. The comparison is exact, including case.
std::optional<LocalSource> source_of(std::string_view product_id) {
  if (product_id == "codex") return LocalSource::Codex;
  if (product_id == "antigravity") return LocalSource::Antigravity;
  if (product_id == "claude_code") return LocalSource::ClaudeCode;
  return std::nullopt;
}

// `stat` follows symbolic links, so a link to a regular file counts. Any failure of the call, such
// as a missing file or a denied folder, reads as false.
bool names_regular_file(const fs::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode);
}

}  // namespace

// Walks the key one component at a time and counts the plain names. "a//b/./" passes with two
// names, the empty parts and the "." being skipped; "./a" fails at its first component, and
// "a/../b" at its second.
bool is_safe_source_key(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;  // nothing, or a root
  std::size_t components = 0;
  std::size_t start = 0;
  // The bound includes `key.size()`: after a trailing separator `start` equals it, and one last
  // empty component is read and skipped. Otherwise `end` is the size, `start` becomes one more,
  // and the loop ends.
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view component = key.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;  // repeated or trailing separator
    if (component == ".") {
      if (components == 0) return false;  // a leading current-directory component
      continue;                           // later ones are dropped
    }
    // A NUL byte would end the path at the system call, naming another file than the key.
    if (component == ".." || component.find('\0') != std::string_view::npos) return false;
    ++components;
  }
  // An empty key would name the product's whole folder.
  return components > 0;
}

Result<std::optional<SessionView>> parse_session_view_on_demand(
    repository::SessionRepository& sessions, const LocalSourceRoots& roots,
    const contracts::SessionId& session_id) {
  auto stored = sessions.get_session(session_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Kept apart from an error on purpose of the result type: SessionViewCache drops a session's
  // views on an empty success and leaves them on an error.
  if (!stored->has_value()) return std::optional<SessionView>();
  const contracts::Session& session = **stored;
  if (!session.source_native_id) {
    return std::unexpected(view_error("application.session_source_missing",
                                      "The indexed Session no longer identifies its source file"));
  }
  const std::string& key = *session.source_native_id;
  // Must come before the key is joined to a root: joining an absolute path would replace the root,
  // and ".." would climb out of it.
  if (!is_safe_source_key(key)) {
    return std::unexpected(view_error("application.session_source_path_invalid",
                                      "The indexed Session source path is invalid"));
  }
  const std::optional<LocalSource> source = source_of(session.source_product.product_id);
  if (!source) {
    return std::unexpected(view_error("application.session_source_unsupported",
                                      "The selected Session belongs to an unsupported source"));
  }
  fs::path file;
  if (*source == LocalSource::Antigravity) {
    auto transcript = runtime::antigravity::transcript_path(roots.antigravity_root, key);
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    if (!names_regular_file(*transcript)) {
      return std::unexpected(
          view_error("application.antigravity_transcript_unavailable",
                     "This AntiGravity conversation has no readable transcript yet"));
    }
    file = std::move(*transcript);
  } else {
    // A missing or unreadable file is the adapter's to report.
    file = root_of(roots, *source) / key;
  }
  auto detection = detection_for(*source);
  if (!detection) return std::unexpected(std::move(detection.error()));

  auto parsed = parse_source_file(*source, file, contracts::now_millis(), *detection,
                                  scan_parsing_limits());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A view needs both parts. With either one absent, the parse's own receipt error is returned if
  // there is one, and the general message for the product only otherwise.
  if (parsed->session && parsed->observation) {
    return std::optional<SessionView>(
        SessionView{std::move(*parsed->session), std::move(*parsed->observation)});
  }
  if (parsed->first_receipt_error) return std::unexpected(std::move(*parsed->first_receipt_error));
  return std::unexpected(view_error("application.session_parse_empty", empty_parse_message(*source)));
}

}  // namespace vellumry::application

// The catalogue preview of a Codex rollout: a bounded read from the top of the file that stops at
// the first qualifying user message, giving the session's native id, start time, working
// directory and title before the rollout is parsed in full. Never hashes the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {

struct CodexSessionPreview {
  std::optional<domain::contracts::TimestampMillis> created_at;
  std::optional<std::string> native_session_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  // A "session_meta" record with a payload was read, whether or not it had an id.
  bool session_metadata_read = false;
  // A response item that the full parse maps came before any "session_meta" record with a
  // payload: the parse fails on it, whatever follows.
  bool response_item_before_metadata = false;

  friend bool operator==(const CodexSessionPreview&, const CodexSessionPreview&) = default;
};

// Each "session_meta" record with a payload replaces the three metadata fields (the last one read
// wins); the first user message text that passes the injected-text test gives the title and ends
// the read. Only the readers' errors are returned; record content never fails the preview.
domain::contracts::Result<CodexSessionPreview> read_rollout_preview(
    const std::filesystem::path& path, const parsing::ParsingLimits& limits);

// A preview that names no session (an emptied or cut rollout, or a file that never was one)
// belongs to a file no parse can give a session from: the error such a parse fails with.
// Nothing when the preview names its session, or when a response item came before its session
// metadata (the parse, which reads the whole rollout, tells that fault itself).
std::optional<domain::contracts::StructuredError> session_missing_error(
    const CodexSessionPreview& preview);

}  // namespace vellumry::infrastructure::adapter_runtime::codex

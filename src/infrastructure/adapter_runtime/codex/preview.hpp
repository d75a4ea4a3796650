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

  friend bool operator==(const CodexSessionPreview&, const CodexSessionPreview&) = default;
};

// Each "session_meta" record with a payload replaces the three metadata fields (the last one read
// wins); the first user message text that passes the injected-text test gives the title and ends
// the read. Only the readers' errors are returned; record content never fails the preview.
domain::contracts::Result<CodexSessionPreview> read_rollout_preview(
    const std::filesystem::path& path, const parsing::ParsingLimits& limits);

}  // namespace vellumry::infrastructure::adapter_runtime::codex

// One source file through its product's adapter, as both the scan worker and on-demand parsing
// need it: only the first parsed session is kept, and, when there is none, the first error the
// adapter recorded for the file. Everything else the adapter returned is dropped here, so the
// callers never hold more than one session's messages.
#pragma once

#include <filesystem>
#include <optional>

#include "application/scanning/source_detection.hpp"
#include "domain/contracts/adapter.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::application {

struct ParsedSourceFile {
  // The adapter's first session output, when it produced one.
  std::optional<domain::contracts::Session> session;
  std::optional<domain::contracts::SessionObservation> observation;
  // The first error of the adapter's receipt, kept only when there is no output.
  std::optional<domain::contracts::StructuredError> first_receipt_error;
};

// The product's source location id: "source:claude-code-default", ...
std::string_view source_location_id(LocalSource source);
// The product's adapter id: "claude_code_jsonl", "codex_cli", "antigravity_cli".
std::string_view adapter_id(LocalSource source);

// Runs the product's `scan_source` with `file` as its root. An error is the adapter's own
// (a wrong candidate, a failed discovery).
domain::contracts::Result<ParsedSourceFile> parse_source_file(
    LocalSource source, const std::filesystem::path& file,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& detection,
    const infrastructure::parsing::ParsingLimits& limits);

}  // namespace vellumry::application

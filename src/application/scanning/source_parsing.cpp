/*
 * Picks the adapter for a product and reduces what its pass returns to one ParsedSourceFile.
 * parse_source_file makes the location id, runs the chosen scan_source and hands the result to
 * first_of, which passes a failed pass on as an error and takes a finished one apart. Nothing is
 * kept between calls.
 */
#include "application/scanning/source_parsing.hpp"

#include <utility>

#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"
#include "infrastructure/adapter_runtime/codex/rollout.hpp"

namespace vellumry::application {

namespace runtime = infrastructure::adapter_runtime;
using domain::contracts::Result;

namespace {

// Keeps the first output's session and observation, or the receipt's first error.
template <typename PassResult>
ParsedSourceFile first_of(PassResult&& pass) {
  ParsedSourceFile parsed;
  if (!pass.outputs.empty()) {
    // A non-const reference, so the moves below empty the pass's own output instead of copying its
    // messages.
    auto& first = pass.outputs.front();
    parsed.session = std::move(first.session);
    parsed.observation = std::move(first.observation);
  } else if (!pass.receipt.errors.empty()) {
    parsed.first_receipt_error = std::move(pass.receipt.errors.front());
  }
  // A pass with neither outputs nor errors leaves all three fields empty, so a missing session
  // does not imply a recorded error.
  return parsed;
}

// More specialised than the template above, so a Result lands here first; the unwrapped pass then
// goes to the other one.
template <typename PassResult>
Result<ParsedSourceFile> first_of(Result<PassResult>&& pass) {
  if (!pass) return std::unexpected(std::move(pass.error()));
  return first_of(std::move(*pass));
}

}  // namespace

// Stored ids depend on this text: a Codex rollout without a native id gets its session id from it
// and the relative path.
std::string_view source_location_id(LocalSource source) {
  switch (source) {
    case LocalSource::Antigravity:
      return "source:antigravity-default";
    case LocalSource::ClaudeCode:
      return "source:claude-code-default";
    case LocalSource::Codex:
      // Leaves for the return below, so every path yields an id without a default label.
      break;
  }
  return "source:codex-default";
}

std::string_view adapter_id(LocalSource source) {
  switch (source) {
    case LocalSource::Antigravity:
      return "antigravity_cli";
    case LocalSource::ClaudeCode:
      return "claude_code_jsonl";
    case LocalSource::Codex:
      break;
  }
  return "codex_cli";
}

Result<ParsedSourceFile> parse_source_file(LocalSource source, const std::filesystem::path& file,
                                           domain::contracts::TimestampMillis observed_at,
                                           const domain::contracts::DetectionCandidate& detection,
                                           const infrastructure::parsing::ParsingLimits& limits) {
  const domain::contracts::SourceLocationId location(source_location_id(source));
  switch (source) {
    case LocalSource::ClaudeCode:
      return first_of(runtime::claude_code::scan_source(file, location, observed_at, detection, limits));
    case LocalSource::Codex:
      return first_of(runtime::codex::scan_source(file, location, observed_at, detection, limits));
    case LocalSource::Antigravity:
      break;
  }
  return first_of(runtime::antigravity::scan_source(file, location, observed_at, detection, limits));
}

}  // namespace vellumry::application

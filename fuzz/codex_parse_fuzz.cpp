// The Codex adapter's parse of one rollout.
#include "adapter_fuzz.hpp"
#include "infrastructure/adapter_runtime/codex/rollout.hpp"

namespace codex = vellumry::infrastructure::adapter_runtime::codex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The constructor creates the dated folders once, before any write. The parse call repeats this
  // relative path, so the two must stay equal.
  static vellumry::fuzz::InputFile input("2025/03/01/rollout-2025-03-01T09-00-00-0195.jsonl");
  static const auto candidate = vellumry::fuzz::candidate("codex_cli", "codex-rollout-jsonl-v1");
  static const vellumry::domain::contracts::SourceLocationId location("source:codex-default");
  // Only a result or error whose JSON form is invalid aborts in the helper; a rejected rollout
  // simply ends the run.
  vellumry::fuzz::fuzz_adapter_parse(input, data, size, [](const std::filesystem::path& path) {
    return codex::parse_rollout(path, "2025/03/01/rollout-2025-03-01T09-00-00-0195.jsonl", location, 7,
                                candidate, vellumry::fuzz::fuzz_limits());
  });
  return 0;
}

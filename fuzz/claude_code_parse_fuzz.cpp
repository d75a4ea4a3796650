// The Claude Code adapter's parse of one transcript, `<project>/<session>.jsonl`.
#include "adapter_fuzz.hpp"
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"

namespace claude_code = vellumry::infrastructure::adapter_runtime::claude_code;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same relative path is spelled again in the parse call below; change both together, or the
  // parse is told a different place from where the file lies.
  static vellumry::fuzz::InputFile input("project/session.jsonl");
  static const auto candidate = vellumry::fuzz::candidate("claude_code_jsonl", "claude-code-transcript-jsonl-v1");
  static const vellumry::domain::contracts::SourceLocationId location("source:claude-code-default");
  // Each call writes the input first, then hands the lambda the scratch file's full path.
  vellumry::fuzz::fuzz_adapter_parse(input, data, size, [](const std::filesystem::path& path) {
    return claude_code::parse_transcript(path, "project/session.jsonl", location, 7, candidate,
                                         vellumry::fuzz::fuzz_limits());
  });
  return 0;
}

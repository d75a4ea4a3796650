// The AntiGravity adapter's parse of one transcript, `brain/<id>/.system_generated/logs/transcript.jsonl`.
#include "adapter_fuzz.hpp"
#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"

namespace antigravity = vellumry::infrastructure::adapter_runtime::antigravity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kRelative = "brain/conversation-1/.system_generated/logs/transcript.jsonl";
  // Built on the first input and kept for the process, so later inputs only rewrite the same
  // scratch file.
  static vellumry::fuzz::InputFile input(kRelative);
  static const auto candidate = vellumry::fuzz::candidate("antigravity_cli", "antigravity-transcript-jsonl-v1");
  static const vellumry::domain::contracts::SourceLocationId location("source:antigravity-default");
  // The lambda captures nothing: the statics it names need no capture. A parse that returns an
  // error is a normal outcome here, and its error is checked as JSON too.
  vellumry::fuzz::fuzz_adapter_parse(input, data, size, [](const std::filesystem::path& path) {
    return antigravity::parse_transcript(path, kRelative, location, 7, candidate, vellumry::fuzz::fuzz_limits());
  });
  return 0;
}

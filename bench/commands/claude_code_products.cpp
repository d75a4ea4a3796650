// The Claude Code entries of `vellumry-bench parse` and `vellumry-bench catalog`.
#include "commands/adapter_products.hpp"
#include "infrastructure/adapter_runtime/claude_code/catalog.hpp"
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"

namespace vellumry::bench {
namespace {

namespace claude_code = infrastructure::adapter_runtime::claude_code;

// The source selects the detection candidate; if that lookup fails, the report holds its error
// code and scan_source is not called.
ParseReport parse_claude_code(const std::filesystem::path& file) {
  return parse_with_adapter(application::LocalSource::ClaudeCode, "source:claude-code-default",
                            file, claude_code::scan_source);
}

// Timing and error handling sit in catalog_with_adapter, which calls the lambda once with the root
// and default limits.
CatalogReport catalog_claude_code(const std::filesystem::path& root) {
  return catalog_with_adapter(
      root, [](const auto& r, const auto& l) { return claude_code::discover_catalog(r, l); });
}

// Constructing these objects adds the entries, so the commands need no list of products.
const ParseProductRegistration kParse("claude_code", parse_claude_code);
const CatalogProductRegistration kCatalog("claude_code", catalog_claude_code);

}  // namespace
}  // namespace vellumry::bench

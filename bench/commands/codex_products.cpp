// The Codex entries of `vellumry-bench parse` and `vellumry-bench catalog`. The catalogue is
// listed the way the scan worker lists it: every ".jsonl" file below the root, each previewed.
#include "bench_util.hpp"
#include "commands/adapter_products.hpp"
#include "infrastructure/adapter_runtime/codex/preview.hpp"
#include "infrastructure/adapter_runtime/codex/rollout.hpp"
#include "infrastructure/parsing/file.hpp"

namespace vellumry::bench {
namespace {

namespace codex = infrastructure::adapter_runtime::codex;

ParseReport parse_codex(const std::filesystem::path& file) {
  return parse_with_adapter(application::LocalSource::Codex, "source:codex-default", file,
                            codex::scan_source);
}

CatalogReport catalog_codex(const std::filesystem::path& root) {
  CatalogReport report;
  const infrastructure::parsing::ParsingLimits limits;
  const Stopwatch stopwatch;
  auto files = codex::rollout_files(root, limits);
  if (!files) {
    report.error = files.error().code;
    report.seconds = stopwatch.seconds();
    return report;
  }
  for (const std::filesystem::path& file : *files) {
    // A failed preview counts as an empty one, as in the scan.
    (void)codex::read_rollout_preview(file, limits);
    ++report.entries;
  }
  report.seconds = stopwatch.seconds();
  return report;
}

const ParseProductRegistration kParse("codex", parse_codex);
const CatalogProductRegistration kCatalog("codex", catalog_codex);

}  // namespace
}  // namespace vellumry::bench

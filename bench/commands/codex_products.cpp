// The Codex entries of `vellumry-bench parse` and `vellumry-bench catalog`. The catalogue is
// listed the way the scan worker lists it: every ".jsonl" file below the root, each previewed.
#include "application/source_detection.hpp"
#include "bench_util.hpp"
#include "commands/adapter_products.hpp"
#include "domain/contracts/identity.hpp"
#include "infrastructure/adapter_runtime/codex/preview.hpp"
#include "infrastructure/adapter_runtime/codex/rollout.hpp"
#include "infrastructure/parsing/file.hpp"

namespace vellumry::bench {
namespace {

namespace codex = infrastructure::adapter_runtime::codex;

ParseReport parse_codex(const std::filesystem::path& file) {
  ParseReport report;
  auto candidate = application::detection_for(application::LocalSource::Codex);
  if (!candidate) {
    report.error = candidate.error().code;
    return report;
  }
  const infrastructure::parsing::ParsingLimits limits;
  const domain::contracts::SourceLocationId location("source:codex-default");
  const Stopwatch stopwatch;
  auto pass = codex::scan_source(file, location, domain::contracts::now_millis(), *candidate, limits);
  report.seconds = stopwatch.seconds();
  if (!pass) {
    report.error = pass.error().code;
    return report;
  }
  report.sessions = pass->outputs.size();
  for (const auto& output : pass->outputs) report.messages += output.observation.messages.size();
  if (!pass->outputs.empty()) {
    const auto& first = pass->outputs.front();
    report.parse_status = std::string(to_string(first.observation.parse_status));
    report.title = first.session.title;
  }
  if (!pass->receipt.errors.empty()) report.error = pass->receipt.errors.front().code;
  return report;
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

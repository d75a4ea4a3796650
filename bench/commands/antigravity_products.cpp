// The AntiGravity entries of `vellumry-bench parse` and `vellumry-bench catalog`.
#include "application/source_detection.hpp"
#include "bench_util.hpp"
#include "commands/adapter_products.hpp"
#include "domain/contracts/identity.hpp"
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"
#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"

namespace vellumry::bench {
namespace {

namespace antigravity = infrastructure::adapter_runtime::antigravity;

ParseReport parse_antigravity(const std::filesystem::path& file) {
  ParseReport report;
  auto candidate = application::detection_for(application::LocalSource::Antigravity);
  if (!candidate) {
    report.error = candidate.error().code;
    return report;
  }
  const infrastructure::parsing::ParsingLimits limits;
  const domain::contracts::SourceLocationId location("source:antigravity-default");
  const Stopwatch stopwatch;
  auto pass =
      antigravity::scan_source(file, location, domain::contracts::now_millis(), *candidate, limits);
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

CatalogReport catalog_antigravity(const std::filesystem::path& root) {
  CatalogReport report;
  const infrastructure::parsing::ParsingLimits limits;
  const Stopwatch stopwatch;
  auto entries = antigravity::discover_catalog(root, limits);
  report.seconds = stopwatch.seconds();
  if (!entries) {
    report.error = entries.error().code;
  } else {
    report.entries = entries->size();
  }
  return report;
}

const ParseProductRegistration kParse("antigravity", parse_antigravity);
const CatalogProductRegistration kCatalog("antigravity", catalog_antigravity);

}  // namespace
}  // namespace vellumry::bench

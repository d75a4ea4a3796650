// The per-product entry points behind `vellumry-bench parse PRODUCT FILE` and
// `vellumry-bench catalog PRODUCT ROOT`. Each product registers its entries from its own file
// (a static ParseProductRegistration / CatalogProductRegistration), so adding a product never
// edits the commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "application/scanning/source_detection.hpp"
#include "bench_util.hpp"
#include "domain/contracts/identity.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::bench {

struct ParseReport {
  std::uint64_t sessions = 0;
  std::uint64_t messages = 0;
  std::optional<std::string> parse_status;  // of the first output
  std::optional<std::string> title;         // of the first output
  std::optional<std::string> error;         // the pass's error, or the receipt's first error
  double seconds = 0;                       // the adapter pass alone
};

struct CatalogReport {
  std::uint64_t entries = 0;
  std::optional<std::string> error;
  double seconds = 0;  // the catalogue call alone
};

// One adapter pass over FILE, the way the application core calls it.
using ParseProduct = std::function<ParseReport(const std::filesystem::path& file)>;
// The product's catalogue of ROOT, the way the application core lists it.
using CatalogProduct = std::function<CatalogReport(const std::filesystem::path& root)>;

std::map<std::string, ParseProduct, std::less<>>& parse_products();
std::map<std::string, CatalogProduct, std::less<>>& catalog_products();

struct ParseProductRegistration {
  ParseProductRegistration(std::string product, ParseProduct run);
};
struct CatalogProductRegistration {
  CatalogProductRegistration(std::string product, CatalogProduct run);
};

// The parse entry of an adapter whose pass is `scan_source(file, location, observed_at, candidate,
// limits)`: the source's detection candidate, default limits and the location `location_id`; only
// the pass is timed.
template <typename ScanSource>
ParseReport parse_with_adapter(application::LocalSource source, std::string_view location_id,
                               const std::filesystem::path& file, ScanSource scan_source) {
  ParseReport report;
  auto candidate = application::detection_for(source);
  if (!candidate) {
    report.error = candidate.error().code;
    return report;
  }
  const infrastructure::parsing::ParsingLimits limits;
  const domain::contracts::SourceLocationId location(location_id);
  const Stopwatch stopwatch;
  auto pass = scan_source(file, location, domain::contracts::now_millis(), *candidate, limits);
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

// The catalogue entry of an adapter whose catalogue is `discover_catalog(root, limits)`, timed,
// with default limits.
template <typename DiscoverCatalog>
CatalogReport catalog_with_adapter(const std::filesystem::path& root,
                                   DiscoverCatalog discover_catalog) {
  CatalogReport report;
  const infrastructure::parsing::ParsingLimits limits;
  const Stopwatch stopwatch;
  auto entries = discover_catalog(root, limits);
  report.seconds = stopwatch.seconds();
  if (!entries) {
    report.error = entries.error().code;
  } else {
    report.entries = entries->size();
  }
  return report;
}

}  // namespace vellumry::bench

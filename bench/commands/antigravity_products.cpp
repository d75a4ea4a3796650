// The AntiGravity entries of `vellumry-bench parse` and `vellumry-bench catalog`.
#include "commands/adapter_products.hpp"
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"
#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"

namespace vellumry::bench {
namespace {

namespace antigravity = infrastructure::adapter_runtime::antigravity;

// Supplies just the source and location id; parse_with_adapter looks up the detection candidate,
// times the pass and fills the report.
ParseReport parse_antigravity(const std::filesystem::path& file) {
  return parse_with_adapter(application::LocalSource::Antigravity, "source:antigravity-default",
                            file, antigravity::scan_source);
}

CatalogReport catalog_antigravity(const std::filesystem::path& root) {
  // The lambda passes on exactly the two arguments catalog_with_adapter supplies, the root and the
  // default limits.
  return catalog_with_adapter(
      root, [](const auto& r, const auto& l) { return antigravity::discover_catalog(r, l); });
}

// The key is what PRODUCT must match exactly on the command line.
const ParseProductRegistration kParse("antigravity", parse_antigravity);
const CatalogProductRegistration kCatalog("antigravity", catalog_antigravity);

}  // namespace
}  // namespace vellumry::bench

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

}  // namespace vellumry::bench

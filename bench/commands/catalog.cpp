// vellumry-bench catalog PRODUCT ROOT: one catalogue listing of a product root, timed.
#include <cstdio>
#include <string>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "commands/adapter_products.hpp"

namespace vellumry::bench {

std::map<std::string, CatalogProduct, std::less<>>& catalog_products() {
  // Created on first use, because product files register during static initialization, in no fixed
  // order between files.
  static std::map<std::string, CatalogProduct, std::less<>> products;
  return products;
}

CatalogProductRegistration::CatalogProductRegistration(std::string product, CatalogProduct run) {
  catalog_products().emplace(std::move(product), std::move(run));
}

namespace {

int run_catalog(std::span<const std::string> args) {
  // A wrong argument count is mapped to end(), so it shares the usage branch with an unknown
  // product, and args[0] is read only when it exists.
  const auto product = args.size() == 2 ? catalog_products().find(args[0]) : catalog_products().end();
  if (product == catalog_products().end()) {
    std::fprintf(stderr, "usage: vellumry-bench catalog PRODUCT ROOT; products:");
    for (const auto& [name, run] : catalog_products()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The report carries its own time, so the lookup and the printing stay out of `seconds`.
  const CatalogReport report = product->second(args[1]);
  std::printf("{\"entries\":%llu,\"seconds\":%.6f,\"error\":%s,\"peak_rss_kb\":%llu}\n",
              static_cast<unsigned long long>(report.entries), report.seconds,
              json_quote_or_null(report.error).c_str(),
              static_cast<unsigned long long>(peak_rss_kb()));
  // Exit 1 means the listing failed, 2 bad usage; an empty catalogue without an error is a
  // success.
  return report.error ? 1 : 0;
}

const BenchCommandRegistration kCatalog("catalog", "PRODUCT ROOT", run_catalog);

}  // namespace
}  // namespace vellumry::bench

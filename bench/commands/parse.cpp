// vellumry-bench parse PRODUCT FILE: one adapter pass over one session file, timed.
#include <cstdio>
#include <string>
#include <system_error>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "commands/adapter_products.hpp"

namespace vellumry::bench {

std::map<std::string, ParseProduct, std::less<>>& parse_products() {
  // Shared by the registrations and run_parse; building it on first use means it exists before the
  // first entry is added.
  static std::map<std::string, ParseProduct, std::less<>> products;
  return products;
}

ParseProductRegistration::ParseProductRegistration(std::string product, ParseProduct run) {
  // The first registration of a product name wins; a later one with the same name is dropped by
  // emplace.
  parse_products().emplace(std::move(product), std::move(run));
}

namespace {

int run_parse(std::span<const std::string> args) {
  // The lookup runs only with exactly two arguments. Otherwise end() is chosen, and the usage text
  // below lists the registered products.
  const auto product = args.size() == 2 ? parse_products().find(args[0]) : parse_products().end();
  if (product == parse_products().end()) {
    std::fprintf(stderr, "usage: vellumry-bench parse PRODUCT FILE; products:");
    for (const auto& [name, run] : parse_products()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::filesystem::path file = args[1];
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(file, size_error);
  // An unreadable size counts as 0 and does not stop the pass, which reports its own error. The
  // memory limit below then falls to its fixed part, 65536 KiB.
  const std::uint64_t bytes = size_error ? 0 : size;
  ParseReport report = product->second(file);
  // A pass that selects no file (a name the adapter does not read) reports nothing by itself.
  if (report.sessions == 0 && !report.error) report.error = "not_a_transcript";
  // Read after the pass so that its peak is included. The mark covers the whole process since it
  // started, not the pass alone.
  const std::uint64_t peak_kb = peak_rss_kb();
  // Every pass must stay under twice the file plus 64 MiB.
  const std::uint64_t memory_limit_kb = (2 * bytes + 64ULL * 1024 * 1024) / 1024;
  // A 10 MiB file has a limit of 2 * 10 + 64 = 84 MiB, printed as 86016 KiB. The peak is in KiB,
  // so it is multiplied by 1024 before the ratio to the file's bytes, which is 0.0 for an empty
  // file.
  std::printf(
      "{\"sessions\":%llu,\"messages\":%llu,\"parse_status\":%s,\"title\":%s,\"bytes\":%llu,"
      "\"seconds\":%.6f,\"error\":%s,\"peak_rss_kb\":%llu,\"peak_rss_over_bytes\":%.3f,"
      "\"memory_limit_kb\":%llu,\"within_memory_limit\":%s}\n",
      static_cast<unsigned long long>(report.sessions),
      static_cast<unsigned long long>(report.messages),
      json_quote_or_null(report.parse_status).c_str(), json_quote_or_null(report.title).c_str(),
      static_cast<unsigned long long>(bytes), report.seconds, json_quote_or_null(report.error).c_str(),
      static_cast<unsigned long long>(peak_kb),
      bytes > 0 ? static_cast<double>(peak_kb) * 1024 / static_cast<double>(bytes) : 0.0,
      static_cast<unsigned long long>(memory_limit_kb), peak_kb <= memory_limit_kb ? "true" : "false");
  // The status depends on sessions alone: a pass that produced some exits 0 even when its receipt
  // holds an error or the memory limit was exceeded, so callers must read those from the JSON.
  return report.sessions == 0 ? 1 : 0;
}

const BenchCommandRegistration kParse("parse", "PRODUCT FILE", run_parse);

}  // namespace
}  // namespace vellumry::bench

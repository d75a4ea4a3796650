// vellumry-bench jsonl FILE: reads FILE through the bounded JSON-lines reader with the default
// limits, the way every adapter pass does, and reports throughput and peak memory.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::bench {
namespace {

int run_jsonl(std::span<const std::string> args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vellumry-bench jsonl FILE\n");
    return 2;
  }
  namespace parsing = infrastructure::parsing;
  const parsing::ParsingLimits limits;
  // Touch every record the way an adapter's first look does, so the view is not optimised away.
  std::uint64_t typed = 0;
  Stopwatch stopwatch;
  auto summary = parsing::visit_json_lines(
      args[0], limits, [&](std::uint64_t, const parsing::JsonView& record) {
        if (record["type"].string()) ++typed;
      });
  const double seconds = stopwatch.seconds();
  std::error_code ignored;
  const auto size = std::filesystem::file_size(args[0], ignored);
  const std::uint64_t bytes = summary ? summary->snapshot.len : ignored ? 0 : size;
  std::printf(
      "{\"bytes\":%llu,\"records\":%llu,\"blank_lines\":%llu,\"seconds\":%.6f,\"error\":%s,"
      "\"typed_records\":%llu,\"mib_per_second\":%.1f,\"peak_rss_kb\":%llu}\n",
      static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(summary ? summary->records : 0),
      static_cast<unsigned long long>(summary ? summary->blank_lines : 0), seconds,
      summary ? "null" : json_quote(summary.error().code).c_str(),
      static_cast<unsigned long long>(typed),
      seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0,
      static_cast<unsigned long long>(peak_rss_kb()));
  return summary ? 0 : 1;
}

const BenchCommandRegistration registration("jsonl", "FILE", run_jsonl);

}  // namespace
}  // namespace vellumry::bench

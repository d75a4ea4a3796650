// vellumry-bench hash FILE: the content hash of FILE through the bounded hasher, with the
// default per-file byte limit, as an adapter pass computes it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/parsing/file.hpp"

namespace vellumry::bench {
namespace {

int run_hash(std::span<const std::string> args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vellumry-bench hash FILE\n");
    return 2;
  }
  namespace parsing = infrastructure::parsing;
  // Default-constructed, so the byte limit passed to the hasher is the standard one.
  const parsing::ParsingLimits limits;
  Stopwatch stopwatch;
  auto hashed = parsing::hash_bounded_file(args[0], limits.max_source_bytes);
  // Taken right after hashing, so the size lookup and the printing are not timed.
  const double seconds = stopwatch.seconds();
  std::error_code ignored;
  const auto size = std::filesystem::file_size(args[0], ignored);
  // On success the length comes from the hasher's own snapshot. After a failure the size on disk
  // stands in, or 0 when that cannot be read either.
  const std::uint64_t bytes = hashed ? hashed->snapshot.len : ignored ? 0 : size;
  // The rate is bytes over 1048576 over seconds: 52428800 bytes in 0.5 s print as 100.0. A zero
  // time prints 0.0 instead of dividing by it.
  std::printf(
      "{\"bytes\":%llu,\"content_hash\":%s,\"seconds\":%.6f,\"error\":%s,\"mib_per_second\":%.1f,"
      "\"peak_rss_kb\":%llu}\n",
      static_cast<unsigned long long>(bytes),
      hashed ? json_quote(hashed->content_hash).c_str() : "null", seconds,
      hashed ? "null" : json_quote(hashed.error().code).c_str(),
      seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0,
      static_cast<unsigned long long>(peak_rss_kb()));
  return hashed ? 0 : 1;
}

const BenchCommandRegistration registration("hash", "FILE", run_hash);

}  // namespace
}  // namespace vellumry::bench

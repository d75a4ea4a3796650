// Small helpers shared by the benchmark commands: a monotonic stopwatch, the process's peak
// resident set, and JSON string quoting for the one-line reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumry::bench {

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Peak resident set size of this process in KiB (VmHWM), 0 when unknown.
std::uint64_t peak_rss_kb();

// `text` as a JSON string literal, quotes included; invalid UTF-8 bytes become U+FFFD.
std::string json_quote(std::string_view text);

// A JSON string literal for `text`, or null when absent.
std::string json_quote_or_null(const std::optional<std::string>& text);

}  // namespace vellumry::bench

// Small helpers shared by the benchmark commands: a monotonic stopwatch, the process's peak
// resident set, JSON string quoting for the one-line reports, timing a child process, medians.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// CPU time (user and system, all threads) this process used since construction. On a shared
// machine it is steadier than the wall clock, which also counts time spent waiting for a core.
class CpuStopwatch {
 public:
  CpuStopwatch() : start_(now()) {}
  double seconds() const { return now() - start_; }
  static double now();

 private:
  double start_;
};

// Context switches of this process so far, every thread (voluntary ones: waits on a lock, a
// condition or I/O; involuntary ones: preempted), from getrusage.
std::uint64_t context_switches();

// Peak resident set size of this process in KiB (VmHWM), 0 when unknown.
std::uint64_t peak_rss_kb();

// What this process has written so far, from /proc/self/io: `wchar` counts every byte handed to
// write() and its kin (what reaches only the page cache included), `write_bytes` the bytes this
// process made the kernel send to storage (write-back that comes later is counted when it does).
// Both all zero and `known` false when the file cannot be read.
struct IoCounters {
  std::uint64_t wchar = 0;
  std::uint64_t write_bytes = 0;
  bool known = false;
};
IoCounters io_counters();

// The bytes written between `before` and `after`, as a JSON object
// {"wchar":N,"write_bytes":N} (null members when unknown).
std::string io_delta_json(const IoCounters& before, const IoCounters& after);

// `text` as a JSON string literal, quotes included; invalid UTF-8 bytes become U+FFFD.
std::string json_quote(std::string_view text);

// A JSON string literal for `text`, or null when absent.
std::string json_quote_or_null(const std::optional<std::string>& text);

// Runs `argv` (searched on PATH) with its output discarded and waits for it: the elapsed seconds
// from the spawn to the child's end, or nullopt when it could not run or exited with a status
// above `max_status` (grep answers 1 for "no match").
std::optional<double> time_process(const std::vector<std::string>& argv, int max_status = 0);

// The median of `values` (the mean of the two middle ones for an even count); 0 when empty.
double median(std::vector<double> values);

// For a command that fills a fresh store: creates `dir` when missing, and refuses it (the error
// says why) when it holds a database of a store (state.sqlite3, index.sqlite3, or one of their
// logs): a command pointed at a user's data folder must never replace what it holds.
std::expected<void, std::string> take_fresh_store_folder(const std::filesystem::path& dir);

}  // namespace vellumry::bench

/*
 * Measures this process and child programs, and renders the results as JSON text for the commands'
 * reports. The counters are running totals: a caller that wants one phase takes a reading before
 * and after it and subtracts, as io_delta_json does. Peak memory and the I/O counters are parsed
 * from Linux /proc text, and a missing value becomes 0 or unknown instead of an error. A command
 * that fills a store calls take_fresh_store_folder before it opens any database there.
 */
#include "bench_util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>

namespace vellumry::bench {

double CpuStopwatch::now() {
  struct timespec time {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  // Whole seconds and nanoseconds are joined into one double: 2 s and 500000000 ns give 2.5.
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

std::uint64_t context_switches() {
  struct rusage usage {};
  // A failed call also gives 0, so a caller cannot tell it from a process that has not switched
  // yet.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
}

std::uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The six characters of the key are cut off; stoull then skips the padding and stops at the
    // unit after the digits.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

IoCounters io_counters() {
  std::ifstream io("/proc/self/io");
  IoCounters counters;
  bool wchar = false;
  bool write_bytes = false;
  std::string line;
  while (std::getline(io, line)) {
    const auto value = [&](std::string_view key) { return std::stoull(line.substr(key.size())); };
    if (line.rfind("wchar:", 0) == 0) {
      counters.wchar = value("wchar:");
      wchar = true;
    } else if (line.rfind("write_bytes:", 0) == 0) {
      counters.write_bytes = value("write_bytes:");
      write_bytes = true;
    }
  }
  // Both keys must have been seen. With just one of them the counters are reset, so a half-filled
  // pair never looks like a measurement.
  counters.known = wchar && write_bytes;
  if (!counters.known) counters = IoCounters{};
  return counters;
}

std::string io_delta_json(const IoCounters& before, const IoCounters& after) {
  if (!before.known || !after.known) return "{\"wchar\":null,\"write_bytes\":null}";
  // The values are unsigned, so `before` has to be the earlier reading; swapped arguments would
  // wrap to huge numbers.
  return "{\"wchar\":" + std::to_string(after.wchar - before.wchar) +
         ",\"write_bytes\":" + std::to_string(after.write_bytes - before.write_bytes) + "}";
}

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) { length = 2; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; min = 0x10000; }
  else return 0;
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text
  // never indexes past it.
  if (i + length > text.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C3 A9 the lead gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past the last code
  // point, and UTF-16 surrogates.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = utf8_sequence_length(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so decoding resumes at the very next one: a text ending in the
      // cut-off sequence E2 82 yields two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string json_quote_or_null(const std::optional<std::string>& text) {
  return text ? json_quote(*text) : std::string("null");
}

std::optional<double> time_process(const std::vector<std::string>& argv, int max_status) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> pointers;
  // posix_spawnp wants mutable char pointers. They borrow the strings in `argv`, and the null
  // pushed after them ends the list.
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  // These redirections apply in the child alone, so this process's stdout stays free for the JSON
  // report.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn shares the parent's memory until the exec: a fork would copy the page tables of
  // a parent holding an open store and make it fault on its own pages afterwards, which would
  // be counted against whichever program is being timed.
  Stopwatch watch;
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // A child killed by a signal has no exit status and gives nullopt too. With max_status 1, exit 1
  // is still timed and exit 2 is not.
  if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) > max_status) {
    return std::nullopt;
  }
  return watch.seconds();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // For 1, 2, 4, 10 `middle` is 2, so the result is (2 + 4) / 2 = 3.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::expected<void, std::string> take_fresh_store_folder(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(dir.string() + ": " + error.message());
  for (const char* name : {"state.sqlite3", "index.sqlite3"}) {
    // The empty suffix checks the database file itself, the others the side files SQLite keeps
    // next to it; a leftover log alone is enough to refuse the folder.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::filesystem::path file = dir / (std::string(name) + suffix);
      // A link counts as what it may point at; what cannot be looked at, as a database.
      const auto status = std::filesystem::symlink_status(file, error);
      if (status.type() != std::filesystem::file_type::not_found) {
        return std::unexpected(file.string() + " exists: this command fills a fresh store and never replaces one; "
                               "give it a new or empty folder");
      }
    }
  }
  return {};
}

}  // namespace vellumry::bench

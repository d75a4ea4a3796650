#include "domain/contracts/temporary_file.hpp"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace vellumry::domain::contracts {

namespace {

constexpr std::size_t kRandomNameBytes = 8;

}  // namespace

std::string random_name_part() {
  unsigned char bytes[kRandomNameBytes] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // The kernel's pool is not ready (early boot).
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t value =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1, std::memory_order_relaxed) << 48);
    std::memcpy(bytes, &value, sizeof bytes);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// The umask is read from the kernel's status file because umask(2) can only read it by changing
// it for every thread.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      break;
    }
  }
  return 0600;
}

}  // namespace vellumry::domain::contracts

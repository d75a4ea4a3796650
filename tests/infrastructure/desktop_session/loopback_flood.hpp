// Loads a loopback port as a flood of other clients would, shared by the listener's tests and its
// benchmark: a thread opens connections at a given rate (idle ones, ones that send part of a
// request and stop, ones that send junk), keeps a bounded number of them open and resets the
// oldest beyond that, and stops after a bounded total. Also reads how many connections wait in a
// listening socket's queue, so a test can wait on the listener's state instead of on time.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vellumry::testing {

enum class FloodKind { Idle, HalfSent, Junk };

inline std::string_view flood_kind_name(FloodKind kind) {
  switch (kind) {
    case FloodKind::Idle:
      return "idle";
    case FloodKind::HalfSent:
      return "half-sent";
    case FloodKind::Junk:
      return "junk";
  }
  return "?";
}

struct FloodPlan {
  FloodKind kind = FloodKind::Idle;
  std::size_t per_second = 5000;
  // Connections held open at once; the oldest is reset when a new one would pass it, and all
  // are reset when the flood ends.
  std::size_t held = 256;
  // Connections in all, after which the flood stops by itself.
  std::size_t total = 10000;
};

// The connections waiting in the queue of the listening socket `listener` (Linux reports the
// accept queue's length of a listening socket as its unacknowledged count).
inline std::optional<std::uint32_t> accept_queue_length(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info.tcpi_unacked;
}

class Flood {
 public:
  Flood(std::uint16_t port, FloodPlan plan) : port_(port), plan_(plan), thread_([this] { run(); }) {}
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t opened() const { return opened_.load(); }
  bool finished() const { return finished_.load(); }

 private:
  static void reset(int fd) {
    // An abortive close: no TIME_WAIT left behind, so a long flood does not use up the ports.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }

  int open_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Over loopback a connection the queue has room for is made at once; one it has none for is
    // left to the kernel's retries (EINPROGRESS) and sends nothing.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      std::string_view bytes;
      if (plan_.kind == FloodKind::HalfSent) bytes = "GET /oauth/callback?code=flood&state=";
      if (plan_.kind == FloodKind::Junk) bytes = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xff\xfe";
      if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    return fd;
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    std::deque<int> open;
    const auto started = Clock::now();
    std::size_t made = 0;
    while (!stop_ && made < plan_.total) {
      // Paced by the clock, as a flood would be; nothing is concluded from its timing.
      const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      const auto due = std::min(plan_.total, static_cast<std::size_t>(elapsed * plan_.per_second) + 1);
      for (; made < due && !stop_; ++made) {
        const int fd = open_one();
        if (fd < 0) continue;
        open.push_back(fd);
        opened_ = made + 1;
        if (open.size() > plan_.held) {
          reset(open.front());
          open.pop_front();
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // A flood ends: what it still holds goes with it.
    for (const int fd : open) reset(fd);
    finished_ = true;
  }

  std::uint16_t port_;
  FloodPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

}  // namespace vellumry::testing

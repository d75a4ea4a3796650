// loopback-flood: how often the sign-in's loopback listener answers a redirect that a client
// sends some milliseconds after it connected, while other clients flood the port (idle ones, ones
// that stop part-way through a request, ones that send junk; at most 256 held at once, each reset
// after that, two seconds' worth in all). The listener runs as a sign-in runs it (its own
// limits, the real clock); each try is a fresh listener. Prints, per flood and delay, how many of
// TRIES redirects were answered "200", "400" (closed for room or otherwise refused) or not at all.
//   loopback-flood [TRIES=10] [RATES=5000,20000] [DELAYS_MS=0,1,10,100,1000]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_registry.hpp"
#include "infrastructure/desktop_session/local_http.hpp"
#include "infrastructure/desktop_session/loopback.hpp"
#include "infrastructure/desktop_session/loopback_flood.hpp"

namespace vellumry::bench {
namespace {

namespace loopback = infrastructure::desktop_session::loopback;
using namespace std::chrono_literals;

std::vector<std::size_t> numbers(const std::string& text) {
  std::vector<std::size_t> out;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) out.push_back(std::stoull(item));
  return out;
}

struct Tally {
  int answered = 0;
  int refused = 0;
  int unanswered = 0;
};

Tally try_redirects(testing::FloodKind kind, std::size_t per_second, std::chrono::milliseconds delay, int tries) {
  Tally tally;
  for (int i = 0; i < tries; ++i) {
    auto listener = loopback::CallbackListener::bind();
    if (!listener) {
      ++tally.unanswered;
      continue;
    }
    std::atomic<bool> cancel{false};
    auto waited = std::async(std::launch::async, [&] {
      return loopback::wait_for_callback(*listener, "state", 30s, cancel);
    });
    testing::Flood flood(listener->port(), {kind, per_second, 256, per_second * 2});
    while (flood.opened() < 32 && !flood.finished()) std::this_thread::sleep_for(1ms);
    std::string answer;
    const int fd = testing::connect_loopback(listener->port());
    if (fd >= 0) {
      std::this_thread::sleep_for(delay);
      const std::string request = testing::get_request("/oauth/callback?code=c&state=state");
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      answer = testing::read_all(fd, 20s);
      ::close(fd);
    }
    flood.stop();
    cancel = true;
    waited.wait();
    if (answer.starts_with("HTTP/1.1 200")) {
      ++tally.answered;
    } else if (answer.starts_with("HTTP/1.1 400")) {
      ++tally.refused;
    } else {
      ++tally.unanswered;
    }
  }
  return tally;
}

int run_loopback_flood(std::span<const std::string> args) {
  const int tries = args.size() > 0 ? std::stoi(args[0]) : 10;
  const auto rates = numbers(args.size() > 1 ? args[1] : "5000,20000");
  const auto delays = numbers(args.size() > 2 ? args[2] : "0,1,10,100,1000");
  std::string cases;
  for (const auto kind : {testing::FloodKind::Idle, testing::FloodKind::HalfSent, testing::FloodKind::Junk}) {
    for (const std::size_t rate : rates) {
      for (const std::size_t delay : delays) {
        const Tally tally = try_redirects(kind, rate, std::chrono::milliseconds(delay), tries);
        if (!cases.empty()) cases += ',';
        cases += "{\"flood\":\"" + std::string(testing::flood_kind_name(kind)) + "\",\"per_second\":" +
                 std::to_string(rate) + ",\"delay_ms\":" + std::to_string(delay) + ",\"answered\":" +
                 std::to_string(tally.answered) + ",\"refused\":" + std::to_string(tally.refused) +
                 ",\"unanswered\":" + std::to_string(tally.unanswered) + "}";
        std::fprintf(stderr, "%s flood %zu/s, sent after %zu ms: %d of %d answered\n",
                     std::string(testing::flood_kind_name(kind)).c_str(), rate, delay, tally.answered, tries);
      }
    }
  }
  std::printf("{\"bench\":\"loopback-flood\",\"tries\":%d,\"cases\":[%s]}\n", tries, cases.c_str());
  return 0;
}

const BenchCommandRegistration registration("loopback-flood", "[TRIES] [RATES] [DELAYS_MS]", run_loopback_flood);

}  // namespace
}  // namespace vellumry::bench

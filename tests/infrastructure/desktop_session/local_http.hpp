// Test helpers that speak raw HTTP over 127.0.0.1: a client that sends bytes and reads the whole
// answer, and a one-thread server that answers each connection with a scripted reply and records
// what it received. Header-only, shared by the sign-in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumry::testing {

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `timeout` passes.
inline std::string read_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd descriptor{fd, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
  }
  return out;
}

// Sends `bytes` on a fresh connection and returns everything the server answered.
inline std::string exchange_raw(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

inline std::string get_request(const std::string& target, const std::string& host = "127.0.0.1") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

// A request as the test server saw it.
struct ReceivedRequest {
  std::string head;
  std::string body;
};

// Answers connections one at a time with the scripted replies in order (the last one repeats).
// A reply is raw bytes; `stall_after_reply` keeps the connection open instead of closing it;
// `read_next_and_close` keeps it open for one more request, which is read, recorded and left
// unanswered (a service that fails while the client reuses the connection).
class ScriptedHttpServer {
 public:
  struct Reply {
    std::string bytes;
    bool stall_after_reply = false;
    bool read_next_and_close = false;
  };

  explicit ScriptedHttpServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedRequest> received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

  // Full HTTP/1.1 response with a JSON or other body.
  static std::string response(int status, const std::string& body,
                              const std::string& content_type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

 private:
  void serve() {
    std::size_t index = 0;
    while (!stop_) {
      pollfd descriptor{listener_, POLLIN, 0};
      if (::poll(&descriptor, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ReceivedRequest request = read_request(fd);
      {
        const std::lock_guard lock(mutex_);
        received_.push_back(request);
      }
      const Reply& reply = replies_[std::min(index, replies_.size() - 1)];
      ++index;
      ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.read_next_and_close) {
        ReceivedRequest next = read_request(fd);
        if (!next.head.empty()) {
          const std::lock_guard lock(mutex_);
          received_.push_back(std::move(next));
        }
      }
      if (reply.stall_after_reply) {
        while (!stop_) {
          pollfd peer{fd, POLLIN, 0};
          if (::poll(&peer, 1, 20) > 0) {
            char sink[256];
            if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
          }
        }
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  static ReceivedRequest read_request(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto at = data.find("Content-Length: ");
          if (at != std::string::npos && at < head_end) {
            body_length = std::stoul(data.substr(at + 16));
          }
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
      pollfd descriptor{fd, POLLIN, 0};
      if (::poll(&descriptor, 1, 2000) <= 0) break;
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      data.append(buffer, static_cast<std::size_t>(count));
    }
    if (head_end == std::string::npos) return {data, {}};
    return {data.substr(0, head_end + 4), data.substr(head_end + 4)};
  }

  std::vector<Reply> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

}  // namespace vellumry::testing

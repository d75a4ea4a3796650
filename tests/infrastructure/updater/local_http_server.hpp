// A tiny HTTP/1.1 server on 127.0.0.1 for the release-feed tests: one thread, one connection at
// a time, each answered by a scripted handler. It records every request head it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumry::tests::updater {

// Serves canned HTTP answers from a background thread started by the constructor, which first
// binds a free port, so origin() is usable as soon as the object exists. The thread polls the
// listener, reads one request head, stores it under the mutex and then runs the handler, which
// writes the raw answer through a Connection. The destructor raises the stop flag and joins the
// thread before the listening socket is closed.
class LocalHttpServer {
 public:
  class Connection {
   public:
    explicit Connection(int fd) : fd_(fd) {}
    void send(std::string_view text) {
      while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process when a client hangs up early, as it may on an
        // oversized body.
        const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(sent));
      }
    }
    // Holds the connection open without answering until the client gives up (or 10 s pass).
    void stall() {
      pollfd entry{fd_, POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&entry, 1, 50) > 0) {
          char byte;
          // Bytes that still arrive are read and dropped, so poll can wait again; 0 or an error
          // means the client has gone.
          if (::recv(fd_, &byte, 1, 0) <= 0) return;
        }
      }
    }

   private:
    int fd_;
  };
  using Handler = std::function<void(Connection&)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the listener at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~LocalHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<std::string> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

  // A complete answer with a Content-Length.
  static std::string response(int status, std::string_view reason, std::string_view body,
                              std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stopping_ when no client connects.
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      // A head may arrive in several reads, so reading goes on until the blank line or the client
      // closes.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard guard(mutex_);
        // Recorded before the handler answers, so a client that has its answer can already find
        // its request in requests().
        requests_.push_back(head);
      }
      Connection connection(fd);
      handler_(connection);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace vellumry::tests::updater

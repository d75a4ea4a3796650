// The loopback redirect listener of a browser sign-in: a minimal HTTP/1.1 server on 127.0.0.1
// on the sign-in's own thread, reading every open connection as its bytes arrive (one slow client
// holds up neither the redirect nor a cancel), answering every request with a small fixed page,
// and ending its wait on the first valid redirect, the cancel flag, the time-out or a failed
// accept. Nothing from a request ever reaches a page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::desktop_session::loopback {

using domain::contracts::Result;

// The only path the listener accepts; the redirect URI is "http://127.0.0.1:{port}" + this.
inline constexpr std::string_view CALLBACK_PATH = "/oauth/callback";

// The listening socket of one sign-in attempt; closed when the object goes.
class CallbackListener {
 public:
  // 127.0.0.1, a port the system picks, non-blocking.
  // "application.desktop_session_loopback_bind_failed" on any failure.
  static Result<CallbackListener> bind();

  CallbackListener(CallbackListener&& other) noexcept;
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  ~CallbackListener();

  std::uint16_t port() const { return port_; }
  int native_handle() const { return listener_; }
  // "http://127.0.0.1:{port}/oauth/callback"
  std::string redirect_uri() const;

 private:
  CallbackListener(int listener, std::uint16_t port) : listener_(listener), port_(port) {}

  int listener_ = -1;
  std::uint16_t port_ = 0;
};

struct HttpRequest {
  std::string request_line;          // terminator included
  std::vector<std::string> headers;  // each with its terminator, in arrival order
};

// The outcome of a valid redirect; `state` always equals the expected state.
struct AuthorizationCallback {
  struct Code {
    std::string code;  // never empty
    std::string state;
  };
  struct AccessDenied {
    std::string state;
  };
  struct Error {
    std::string error;  // any "error" value but "access_denied", the empty one included
    std::string state;
  };
  std::variant<Code, AccessDenied, Error> outcome;
};

// Bounds of one connection. The defaults are what the flow uses; tests shorten the times.
struct ConnectionLimits {
  std::size_t max_request_line_bytes = 4096;
  std::size_t max_head_bytes = 8192;  // request line, header lines and the closing empty line
  std::chrono::milliseconds read_timeout{5000};  // each read
  // The whole read of one head: a client trickling bytes is answered after this at the latest.
  std::chrono::milliseconds head_timeout{10000};
  // Connections open at once. A further one makes room by closing the oldest that has had its
  // chance to speak: answered already, or open for `room_after` without a whole request. While
  // none has, the further ones wait in the listen queue, so a flood of clients can neither keep
  // the redirect out nor close it before its bytes come.
  std::size_t max_connections = 16;
  // A browser may send its request a while after it connected (a busy machine, a tab that
  // waits for its other connections): until then a connection is never closed for room.
  std::chrono::milliseconds room_after{2000};
  // The clock of every time here and of the wait's time-out; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
};

// Waits for the redirect. The cancel flag wins over a deadline that falls due at the same time.
// Errors: "application.desktop_session_cancelled", "application.desktop_session_login_timeout",
// "application.desktop_session_callback_invalid" (accepting failed).
Result<AuthorizationCallback> wait_for_callback(const CallbackListener& listener,
                                                std::string_view expected_state,
                                                std::chrono::milliseconds timeout,
                                                const std::atomic<bool>& cancel_flag,
                                                const ConnectionLimits& limits = {});

// Why a request was not the redirect; only `Path` is answered with 404.
enum class RequestRejection { Method, Host, Url, Path, State, Outcome };

// The checks of one request, in order: method GET, Host naming the loopback, the target as a
// URL, the callback path, the expected state, then the outcome ("error" wins over "code").
std::expected<AuthorizationCallback, RequestRejection> check_request(
    const HttpRequest& request, std::string_view expected_state);

// The complete response text: status line, the three headers, and the fixed page around
// `message` (inserted as is: every message is one of the listener's own fixed texts).
std::string response_text(std::uint16_t status, std::string_view message);

// Writes response_text completely; the error is the errno of the failed write.
std::expected<void, int> write_response(int connection, std::uint16_t status,
                                        std::string_view message);

}  // namespace vellumry::infrastructure::desktop_session::loopback

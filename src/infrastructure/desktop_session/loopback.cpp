#include "infrastructure/desktop_session/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "domain/contracts/utf8.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/desktop_session/url.hpp"

namespace vellumry::infrastructure::desktop_session::loopback {

namespace {

using Clock = std::chrono::steady_clock;

// How long one pass waits for a connection before it looks at the cancel flag again.
constexpr std::chrono::milliseconds kAcceptPollInterval{50};
// After answering, the rest of what the client sent is read and dropped for a moment, so that
// closing with unread bytes does not reset the connection before the client has our answer.
constexpr std::chrono::milliseconds kLingerTime{250};
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::size_t kReadBufferBytes = 8192;

constexpr std::string_view kIncompleteMessage = "The login callback was incomplete.";
constexpr std::string_view kRejectedMessage = "The login callback was rejected.";
constexpr std::string_view kNotFoundMessage = "Not found.";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000LL * 60 * 60));
}

// Reads a request head line by line through one buffer, within the limits.
class HeadReader {
 public:
  HeadReader(int fd, const ConnectionLimits& limits)
      : fd_(fd), limits_(limits), head_deadline_(Clock::now() + limits.head_timeout) {}

  // One line with its line feed, or what is left before the end of the stream (empty at the
  // end). nullopt on a read error, a time-out, invalid UTF-8 or a line longer than `max_bytes`.
  std::optional<std::string> read_line(std::size_t max_bytes) {
    std::string line;
    while (true) {
      if (position_ == filled_ && !fill()) return std::nullopt;
      if (filled_ == 0) break;  // end of stream
      const char* begin = buffer_ + position_;
      const char* end = buffer_ + filled_;
      const char* newline = std::find(begin, end, '\n');
      const char* stop = newline == end ? end : newline + 1;
      line.append(begin, stop);
      position_ += static_cast<std::size_t>(stop - begin);
      // Checked as bytes arrive, so an endless line is cut off at the limit.
      if (line.size() > max_bytes) return std::nullopt;
      if (newline != end) break;
    }
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t length = domain::contracts::detail::utf8_sequence_length(line, i);
      if (length == 0) return std::nullopt;
      i += length;
    }
    return line;
  }

 private:
  // Refills the buffer; filled_ == 0 afterwards means end of stream.
  bool fill() {
    position_ = 0;
    filled_ = 0;
    while (true) {
      const int wait = std::min<int>(static_cast<int>(limits_.read_timeout.count()),
                                     remaining_ms(head_deadline_));
      pollfd descriptor{fd_, POLLIN, 0};
      const int ready = ::poll(&descriptor, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t count = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return false;
      filled_ = static_cast<std::size_t>(count);
      return true;
    }
  }

  int fd_;
  const ConnectionLimits& limits_;
  Clock::time_point head_deadline_;
  char buffer_[kReadBufferBytes];
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
};

std::optional<HttpRequest> read_request(int fd, const ConnectionLimits& limits) {
  HeadReader reader(fd, limits);
  HttpRequest request;
  auto first = reader.read_line(limits.max_request_line_bytes);
  if (!first) return std::nullopt;
  request.request_line = std::move(*first);
  std::size_t total = request.request_line.size();
  while (true) {
    // The limit of a line is what is left of the head's budget.
    const std::size_t budget = total >= limits.max_head_bytes ? 0 : limits.max_head_bytes - total;
    auto line = reader.read_line(budget);
    if (!line) return std::nullopt;
    total += line->size();
    if (line->empty() || *line == "\n" || *line == "\r\n") break;
    request.headers.push_back(std::move(*line));
  }
  return request;
}

// Half-closes, drops what the client still sends for a moment, and closes.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t dropped = 0;
  char sink[4096];
  while (dropped < kLingerBytes) {
    pollfd descriptor{fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t count = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (count <= 0) break;
    dropped += static_cast<std::size_t>(count);
  }
}

bool is_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

bool host_is_loopback(const std::vector<std::string>& headers) {
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!equals_ignoring_ascii_case(std::string_view(line).substr(0, colon), "host")) continue;
    std::string_view value =
        adapter_runtime::trim_white_space(std::string_view(line).substr(colon + 1));
    const auto last_colon = value.rfind(':');
    if (last_colon != std::string_view::npos && is_ascii_digits(value.substr(last_colon + 1))) {
      value = value.substr(0, last_colon);
    }
    return value == "127.0.0.1" || value == "localhost" || value == "[::1]" || value == "::1";
  }
  return true;  // HTTP/1.0 clients may send no Host line
}

}  // namespace

Result<CallbackListener> CallbackListener::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errors::loopback_bind_failed());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return std::unexpected(errors::loopback_bind_failed());
  }
  return CallbackListener(fd, ntohs(address.sin_port));
}

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : listener_(other.listener_), port_(other.port_) {
  other.listener_ = -1;
}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = other.listener_;
    port_ = other.port_;
    other.listener_ = -1;
  }
  return *this;
}

CallbackListener::~CallbackListener() {
  if (listener_ >= 0) ::close(listener_);
}

std::string CallbackListener::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(CALLBACK_PATH);
}

std::expected<AuthorizationCallback, RequestRejection> check_request(
    const HttpRequest& request, std::string_view expected_state) {
  const auto words = adapter_runtime::split_white_space(request.request_line);
  if (words.empty() || words[0] != "GET") return std::unexpected(RequestRejection::Method);
  const std::string_view target = words.size() > 1 ? words[1] : std::string_view{};
  if (!host_is_loopback(request.headers)) return std::unexpected(RequestRejection::Host);

  std::string url_text = "http://127.0.0.1";
  url_text += target;
  const auto url = parse_absolute_url(url_text);
  if (!url) return std::unexpected(RequestRejection::Url);
  if (url->path != CALLBACK_PATH) return std::unexpected(RequestRejection::Path);

  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  for (auto& [name, value] : form_urldecode(url->query.value_or(""))) {
    if (name == "code") code = std::move(value);
    if (name == "state") state = std::move(value);
    if (name == "error") error = std::move(value);
  }
  if (!state || *state != expected_state) return std::unexpected(RequestRejection::State);
  if (error) {
    if (*error == "access_denied") {
      return AuthorizationCallback{AuthorizationCallback::AccessDenied{std::move(*state)}};
    }
    return AuthorizationCallback{
        AuthorizationCallback::Error{std::move(*error), std::move(*state)}};
  }
  if (code && !code->empty()) {
    return AuthorizationCallback{AuthorizationCallback::Code{std::move(*code), std::move(*state)}};
  }
  return std::unexpected(RequestRejection::Outcome);
}

std::string response_text(std::uint16_t status, std::string_view message) {
  std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vellumry</title>"
      "</head><body style=\"font-family:system-ui,sans-serif;padding:48px;color:#20211f\"><p>";
  body += message;
  body += "</p></body></html>";
  const std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  response += "Content-Type: text/html; charset=utf-8\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n";
  response += body;
  return response;
}

std::expected<void, int> write_response(int connection, std::uint16_t status,
                                        std::string_view message) {
  const std::string response = response_text(status, message);
  std::size_t written = 0;
  while (written < response.size()) {
    // MSG_NOSIGNAL: a browser that has gone away must not raise SIGPIPE in the program.
    const ssize_t count =
        ::send(connection, response.data() + written, response.size() - written, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(errno);
    written += static_cast<std::size_t>(count);
  }
  return {};
}

Result<AuthorizationCallback> wait_for_callback(const CallbackListener& listener,
                                                std::string_view expected_state,
                                                std::chrono::milliseconds timeout,
                                                const std::atomic<bool>& cancel_flag,
                                                const ConnectionLimits& limits) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (cancel_flag.load()) return std::unexpected(errors::cancelled());
    if (Clock::now() >= deadline) return std::unexpected(errors::login_timeout());

    const int accepted = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      // A client that reset before we took it, or a signal, is not a reason to stop waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        pollfd descriptor{listener.native_handle(), POLLIN, 0};
        ::poll(&descriptor, 1,
               std::min<int>(static_cast<int>(kAcceptPollInterval.count()), remaining_ms(deadline)));
        continue;
      }
      return std::unexpected(errors::callback_unreadable());
    }
    const FileDescriptor connection(accepted);
    // accept4 hands out a blocking socket; reads are bounded by poll in HeadReader.
    const auto request = read_request(connection.get(), limits);
    if (!request) {
      (void)write_response(connection.get(), 400, kIncompleteMessage);
      close_gracefully(connection.get());
      continue;
    }
    auto checked = check_request(*request, expected_state);
    if (!checked) {
      const bool path = checked.error() == RequestRejection::Path;
      (void)write_response(connection.get(), path ? 404 : 400,
                           path ? kNotFoundMessage : kRejectedMessage);
      close_gracefully(connection.get());
      continue;
    }
    std::string_view page;
    if (std::holds_alternative<AuthorizationCallback::Code>(checked->outcome)) {
      page = "You can close this tab and return to the app.";
    } else if (std::holds_alternative<AuthorizationCallback::AccessDenied>(checked->outcome)) {
      page = "Authorization was declined. You can close this tab.";
    } else {
      page = "Sign-in did not complete. You can close this tab and return to the app.";
    }
    (void)write_response(connection.get(), 200, page);
    close_gracefully(connection.get());
    return std::move(*checked);
  }
}

}  // namespace vellumry::infrastructure::desktop_session::loopback

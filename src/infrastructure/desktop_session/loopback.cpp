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
#include <utility>
#include <vector>

#include "domain/contracts/ascii.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/desktop_session/url.hpp"

namespace vellumry::infrastructure::desktop_session::loopback {

namespace {

using domain::contracts::equals_ignoring_ascii_case;

using Clock = std::chrono::steady_clock;

// How long one pass waits for the sockets before it looks at the cancel flag again.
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
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000LL * 60 * 60));
}

// Builds a request head from bytes as they arrive, line by line, within the limits: a line ends
// after its line feed, or at the end of the stream, and its length counts with its terminator.
class HeadParser {
 public:
  enum class Status { NeedMore, Complete, Failed };

  explicit HeadParser(const ConnectionLimits& limits) : limits_(&limits) {}

  // Takes the next bytes of the stream. Once the head is complete the rest is not looked at (a
  // body is never read).
  Status feed(std::string_view bytes) {
    while (status_ == Status::NeedMore && !bytes.empty()) {
      const auto newline = bytes.find('\n');
      const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      // Checked as bytes arrive, so an endless line is cut off at the limit.
      if (pending_.size() > line_limit()) return status_ = Status::Failed;
      if (newline != std::string_view::npos) end_line();
    }
    return status_;
  }

  // The end of the stream: what is left is the last line, and the head ends after it.
  Status finish() {
    if (status_ != Status::NeedMore) return status_;
    if (!pending_.empty()) end_line();
    if (status_ != Status::NeedMore) return status_;
    // An empty stream still makes a request, with an empty request line (rejected by its method).
    have_request_line_ = true;
    return status_ = Status::Complete;
  }

  HttpRequest& request() { return request_; }

 private:
  // Each line may use what is left of the head's budget; the request line has its own limit.
  std::size_t line_limit() const {
    if (!have_request_line_) return limits_->max_request_line_bytes;
    return total_ >= limits_->max_head_bytes ? 0 : limits_->max_head_bytes - total_;
  }

  void end_line() {
    std::string line = std::exchange(pending_, {});
    if (!is_valid_utf8(line)) {
      status_ = Status::Failed;
      return;
    }
    total_ += line.size();
    if (!have_request_line_) {
      request_.request_line = std::move(line);
      have_request_line_ = true;
    } else if (line == "\n" || line == "\r\n") {
      status_ = Status::Complete;
    } else {
      request_.headers.push_back(std::move(line));
    }
  }

  const ConnectionLimits* limits_;
  HttpRequest request_;
  std::string pending_;
  std::size_t total_ = 0;
  bool have_request_line_ = false;
  Status status_ = Status::NeedMore;
};

// Half-closes, drops what the client still sends for a moment, and closes.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t dropped = 0;
  char sink[4096];
  while (dropped < kLingerBytes) {
    pollfd descriptor{fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, remaining_ms(deadline, Clock::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t count = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (count <= 0) break;
    dropped += static_cast<std::size_t>(count);
  }
}

// One accepted connection: its head being read, or, once answered, what the client still sends
// being dropped until it closes or the linger time is over.
struct Connection {
  Connection(int socket, const ConnectionLimits& limits, Clock::time_point now)
      : fd(socket),
        head(limits),
        accepted_at(now),
        head_deadline(now + limits.head_timeout),
        deadline(std::min(head_deadline, now + limits.read_timeout)) {}

  FileDescriptor fd;
  HeadParser head;
  Clock::time_point accepted_at;
  Clock::time_point head_deadline;
  // While reading: when the current read times out (or the whole head, if sooner). Once
  // answered: when the lingering ends.
  Clock::time_point deadline;
  bool answered = false;
  // Whether a poll has looked at it since it was accepted, so that whatever it had sent by then
  // has been read: until then it is never closed for room, however long it was open.
  bool polled = false;
  // Whether any byte of its head has come.
  bool spoke = false;
  std::size_t dropped = 0;
};

// Whether a connection still reading its head has had its chance to speak: read since it was
// accepted, and open for the room time. A flood makes every poll return at once, so one pass is
// no measure of a chance: a browser's request may come milliseconds after its connection.
bool had_its_chance(const Connection& connection, Clock::time_point now, const ConnectionLimits& limits) {
  return connection.polled && now - connection.accepted_at >= limits.room_after;
}

// The connection that makes room for a new one: one already answered, else one that has had its
// chance and stayed silent, else one that has had its chance and is still part-way through its
// head; the oldest of each kind. None while no connection has had its chance.
std::optional<std::size_t> connection_to_evict(const std::vector<Connection>& connections,
                                               Clock::time_point now, const ConnectionLimits& limits) {
  const auto first = [&](auto&& wanted) -> std::optional<std::size_t> {
    const auto found = std::ranges::find_if(connections, wanted);
    if (found == connections.end()) return std::nullopt;
    return static_cast<std::size_t>(found - connections.begin());
  };
  if (auto answered = first(&Connection::answered)) return answered;
  const auto chance = [&](const Connection& c) { return had_its_chance(c, now, limits); };
  if (auto silent = first([&](const Connection& c) { return !c.spoke && chance(c); })) return silent;
  return first(chance);
}

// When the first connection not yet answered will have had its chance, if any is open.
std::optional<Clock::time_point> next_room(const std::vector<Connection>& connections,
                                           const ConnectionLimits& limits) {
  const auto reading = std::ranges::find_if(connections, [](const Connection& c) { return !c.answered; });
  if (reading == connections.end()) return std::nullopt;
  return reading->accepted_at + limits.room_after;
}

// Answers a connection that is not the redirect and lets it linger.
void answer_and_linger(Connection& connection, std::uint16_t status, std::string_view message,
                       Clock::time_point now) {
  (void)write_response(connection.fd.get(), status, message);
  ::shutdown(connection.fd.get(), SHUT_WR);
  connection.answered = true;
  connection.deadline = now + kLingerTime;
}

bool is_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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

namespace {

std::string_view page_message(const AuthorizationCallback& callback) {
  if (std::holds_alternative<AuthorizationCallback::Code>(callback.outcome)) {
    return "You can close this tab and return to the app.";
  }
  if (std::holds_alternative<AuthorizationCallback::AccessDenied>(callback.outcome)) {
    return "Authorization was declined. You can close this tab.";
  }
  return "Sign-in did not complete. You can close this tab and return to the app.";
}

// What reading a connection came to: nothing yet, or the redirect, answered and closed.
using ConnectionOutcome = std::optional<AuthorizationCallback>;

// Takes what one connection has to read, without blocking, and answers it once its head is
// complete, broken or over its time.
ConnectionOutcome serve(Connection& connection, std::string_view expected_state,
                        const ConnectionLimits& limits, Clock::time_point now) {
  char buffer[kReadBufferBytes];
  if (connection.answered) {
    const ssize_t count = ::recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {};
    if (count > 0) connection.dropped += static_cast<std::size_t>(count);
    // Closed by the caller once the lingering is over.
    if (count <= 0 || connection.dropped >= kLingerBytes) connection.deadline = now;
    return {};
  }
  HeadParser::Status status = HeadParser::Status::NeedMore;
  const ssize_t count = ::recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (count > 0) {
    connection.spoke = true;
    status = connection.head.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
  } else if (count == 0) {
    status = connection.head.finish();
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    status = HeadParser::Status::Failed;
  }
  if (status == HeadParser::Status::NeedMore) {
    if (count > 0) {
      connection.deadline = std::min(connection.head_deadline, now + limits.read_timeout);
    }
    return {};
  }
  if (status == HeadParser::Status::Failed) {
    answer_and_linger(connection, 400, kIncompleteMessage, now);
    return {};
  }
  auto checked = check_request(connection.head.request(), expected_state);
  if (!checked) {
    const bool path = checked.error() == RequestRejection::Path;
    answer_and_linger(connection, path ? 404 : 400, path ? kNotFoundMessage : kRejectedMessage, now);
    return {};
  }
  (void)write_response(connection.fd.get(), 200, page_message(*checked));
  close_gracefully(connection.fd.get());
  return std::move(*checked);
}

}  // namespace

Result<AuthorizationCallback> wait_for_callback(const CallbackListener& listener,
                                                std::string_view expected_state,
                                                std::chrono::milliseconds timeout,
                                                const std::atomic<bool>& cancel_flag,
                                                const ConnectionLimits& limits) {
  const auto& clock = limits.clock;
  const auto deadline = clock() + timeout;
  const std::size_t room = std::max<std::size_t>(limits.max_connections, 1);
  // Oldest first. Every connection is read as its bytes arrive, so one that is slow or silent
  // holds up neither another connection nor the cancel check.
  std::vector<Connection> connections;
  std::vector<pollfd> descriptors;
  while (true) {
    if (cancel_flag.load()) return std::unexpected(errors::cancelled());
    auto now = clock();
    if (now >= deadline) return std::unexpected(errors::login_timeout());

    // Connections whose time is up: a read or head that took too long is answered; a lingering
    // one is closed.
    std::erase_if(connections, [&](Connection& connection) {
      if (now < connection.deadline) return false;
      if (connection.answered) return true;
      answer_and_linger(connection, 400, kIncompleteMessage, now);
      return false;
    });

    auto wake = std::min(deadline, now + kAcceptPollInterval);
    // With every place taken by a connection that has not had its chance, new ones are left in
    // the listen queue (not polled, or the loop would spin) until one has.
    const bool can_take = connections.size() < room || connection_to_evict(connections, now, limits);
    if (!can_take) {
      if (const auto room_at = next_room(connections, limits)) wake = std::min(wake, *room_at);
    }
    descriptors.assign(1, pollfd{can_take ? listener.native_handle() : -1, POLLIN, 0});
    for (const auto& connection : connections) {
      descriptors.push_back(pollfd{connection.fd.get(), POLLIN, 0});
      wake = std::min(wake, connection.deadline);
    }
    if (::poll(descriptors.data(), descriptors.size(), remaining_ms(wake, now)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::callback_unreadable());
    }
    now = clock();

    for (std::size_t i = 0; i < connections.size(); ++i) {
      connections[i].polled = true;
      if (descriptors[i + 1].revents == 0) continue;
      if (auto callback = serve(connections[i], expected_state, limits, now)) {
        return std::move(*callback);
      }
    }

    if ((descriptors[0].revents & POLLIN) == 0) continue;
    // Bounded, so that a flood of clients cannot exhaust the descriptors: a new connection takes
    // the place of one that has had its chance to speak (connection_to_evict). While none has,
    // the rest stay queued, so a flood can slow the redirect but never close it unread.
    while (true) {
      std::optional<std::size_t> evicted;
      if (connections.size() >= room && !(evicted = connection_to_evict(connections, now, limits))) break;
      const int accepted = ::accept4(listener.native_handle(), nullptr, nullptr,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A client that reset before we took it, or a signal, is not a reason to stop waiting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return std::unexpected(errors::callback_unreadable());
      }
      if (evicted) {
        Connection& making_room = connections[*evicted];
        if (!making_room.answered) (void)write_response(making_room.fd.get(), 400, kIncompleteMessage);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*evicted));
      }
      connections.emplace_back(accepted, limits, now);
    }
  }
}

}  // namespace vellumry::infrastructure::desktop_session::loopback

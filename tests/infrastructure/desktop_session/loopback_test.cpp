#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/desktop_session/loopback.hpp"
#include "infrastructure/desktop_session/local_http.hpp"
#include "infrastructure/desktop_session/loopback_flood.hpp"

namespace vellumry::infrastructure::desktop_session::loopback {
namespace {

using namespace std::chrono_literals;
using testing::exchange_raw;
using testing::get_request;

constexpr const char* kState = "expected-state";

// A steady clock that moves only when the test moves it.
class ManualClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); };
  }
  void advance(std::chrono::nanoseconds by) const { now_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// A listener and its wait running on another thread, as in a sign-in.
class Waiting {
 public:
  explicit Waiting(std::chrono::milliseconds timeout = 20s, ConnectionLimits limits = {})
      : listener_(*CallbackListener::bind()) {
    result_ = std::async(std::launch::async, [this, timeout, limits] {
      return wait_for_callback(listener_, kState, timeout, cancel_, limits);
    });
  }
  ~Waiting() {
    cancel_ = true;
    if (result_.valid()) result_.wait();
  }
  std::uint16_t port() const { return listener_.port(); }
  int native_handle() const { return listener_.native_handle(); }
  std::string send(const std::string& bytes) { return exchange_raw(port(), bytes); }
  void cancel() { cancel_ = true; }
  bool finished_within(std::chrono::milliseconds time) {
    return result_.wait_for(time) == std::future_status::ready;
  }
  Result<AuthorizationCallback> result() { return result_.get(); }

 private:
  CallbackListener listener_;
  std::atomic<bool> cancel_{false};
  std::future<Result<AuthorizationCallback>> result_;
};

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string{} : response.substr(at + 4);
}

std::string page(std::string_view message) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vellumry</title>"
         "</head><body style=\"font-family:system-ui,sans-serif;padding:48px;color:#20211f\"><p>" +
         std::string(message) + "</p></body></html>";
}

TEST(CallbackListener, BindsLoopbackOnAFreshEphemeralPort) {
  auto first = CallbackListener::bind();
  auto second = CallbackListener::bind();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port(), 0);
  EXPECT_NE(first->port(), second->port());
  EXPECT_EQ(first->redirect_uri(),
            "http://127.0.0.1:" + std::to_string(first->port()) + "/oauth/callback");
}

TEST(WaitForCallback, GoodRedirectAnswers200AndReturnsTheCode) {
  Waiting waiting;
  const std::string host = "127.0.0.1:" + std::to_string(waiting.port());
  const auto answer =
      waiting.send(get_request("/oauth/callback?code=c%2Bd+e&state=expected-state&x=1", host));
  const std::string expected_body = page("You can close this tab and return to the app.");
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Content-Length: " + std::to_string(expected_body.size()) +
                        "\r\nConnection: close\r\n\r\n" + expected_body);
  auto result = waiting.result();
  ASSERT_TRUE(result.has_value()) << result.error().code;
  const auto* code = std::get_if<AuthorizationCallback::Code>(&result->outcome);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, "c+d e");
  EXPECT_EQ(code->state, kState);
}

TEST(WaitForCallback, StrayAndForeignRequestsAreAnsweredAndTheWaitGoesOn) {
  Waiting waiting;
  struct Stray {
    std::string request;
    std::string status_line;
    std::string message;
  };
  const std::string incomplete = "The login callback was incomplete.";
  const std::string rejected = "The login callback was rejected.";
  const Stray strays[] = {
      {get_request("/favicon.ico"), "HTTP/1.1 404 Not Found", "Not found."},
      {get_request("/oauth/callback?code=c&state=wrong"), "HTTP/1.1 400 Bad Request", rejected},
      {get_request("/oauth/callback?code=c"), "HTTP/1.1 400 Bad Request", rejected},
      {get_request("/oauth/callback?code=&state=expected-state"), "HTTP/1.1 400 Bad Request",
       rejected},
      {"POST /oauth/callback?code=c&state=expected-state HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", rejected},
      {"get /oauth/callback?code=c&state=expected-state HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", rejected},
      {get_request("/oauth/callback?code=c&state=expected-state", "evil.example"),
       "HTTP/1.1 400 Bad Request", rejected},
      {"GET /oauth/callback?code=c&state=expected-state HTTP/1.1\r\nX: \xff\r\n\r\n",
       "HTTP/1.1 400 Bad Request", incomplete},
      {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       incomplete},
      {"GET / HTTP/1.1\r\n" + std::string(8200, 'h') + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
       incomplete},
      {"\x16\x03\x01\xfc\xff\x03 garbage\r\n\r\n", "HTTP/1.1 400 Bad Request",
       incomplete},
  };
  for (const auto& stray : strays) {
    const auto answer = waiting.send(stray.request);
    EXPECT_TRUE(answer.starts_with(stray.status_line + "\r\n")) << stray.request.substr(0, 60)
                                                                << " -> " << answer;
    EXPECT_EQ(body_of(answer), page(stray.message));
    EXPECT_FALSE(waiting.finished_within(0ms));
  }
  // The same listener still takes the real redirect; "state" given twice: the last one counts.
  const auto answer = waiting.send(get_request("/oauth/callback?state=x&code=c&state=expected-state"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(waiting.result().has_value());
}

TEST(WaitForCallback, RequestLineOfExactly4096BytesIsRead) {
  Waiting waiting;
  // "GET " + target + " HTTP/1.1\r\n" = 4096 bytes: within the limit, rejected only by its path.
  const std::string line = "GET /" + std::string(4096 - 16, 'a') + " HTTP/1.1\r\n";
  ASSERT_EQ(line.size(), 4096u);
  EXPECT_TRUE(waiting.send(line + "\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
  const std::string longer = "GET /" + std::string(4096 - 15, 'a') + " HTTP/1.1\r\n";
  ASSERT_EQ(longer.size(), 4097u);
  EXPECT_TRUE(waiting.send(longer + "\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(WaitForCallback, ErrorParametersEndTheWaitWithTheirVariant) {
  struct Case {
    std::string query;
    std::string message;
    std::optional<std::string> error;  // nullopt: AccessDenied
  };
  const Case cases[] = {
      {"error=access_denied&state=expected-state",
       "Authorization was declined. You can close this tab.", std::nullopt},
      {"error=server_error&code=c&state=expected-state",
       "Sign-in did not complete. You can close this tab and return to the app.", "server_error"},
      {"error=&state=expected-state",
       "Sign-in did not complete. You can close this tab and return to the app.", ""},
  };
  for (const auto& c : cases) {
    Waiting waiting;
    const auto answer = waiting.send(get_request("/oauth/callback?" + c.query));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(body_of(answer), page(c.message));
    auto result = waiting.result();
    ASSERT_TRUE(result.has_value());
    if (c.error) {
      const auto* error = std::get_if<AuthorizationCallback::Error>(&result->outcome);
      ASSERT_NE(error, nullptr) << c.query;
      EXPECT_EQ(error->error, *c.error);
    } else {
      EXPECT_TRUE(std::holds_alternative<AuthorizationCallback::AccessDenied>(result->outcome));
    }
  }
}

TEST(WaitForCallback, SilentClientIsAnsweredAfterTheReadTimeOut) {
  ConnectionLimits limits;
  limits.read_timeout = 200ms;
  Waiting waiting(20s, limits);
  const int fd = testing::connect_loopback(waiting.port());
  ASSERT_GE(fd, 0);
  const auto answer = testing::read_all(fd, 3s);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_EQ(body_of(answer), page("The login callback was incomplete."));
  EXPECT_TRUE(waiting.send(get_request("/oauth/callback?code=c&state=expected-state"))
                  .starts_with("HTTP/1.1 200 OK"));
}

TEST(WaitForCallback, TricklingClientIsCutOffByTheHeadTimeOut) {
  ConnectionLimits limits;
  limits.read_timeout = 300ms;
  limits.head_timeout = 400ms;
  Waiting waiting(20s, limits);
  const int fd = testing::connect_loopback(waiting.port());
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  std::string answer;
  for (int i = 0; i < 20 && answer.empty(); ++i) {
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    answer = testing::read_all(fd, 100ms);
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// A client connection held open by the test, closed when it goes (before the wait it is part of,
// when declared after it).
class HeldConnection {
 public:
  HeldConnection(std::uint16_t port, const std::string& bytes) : fd_(testing::connect_loopback(port)) {
    if (fd_ >= 0 && !bytes.empty()) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Times no test waits for: only a listener that serves one connection after the other would
// ever get to them.
ConnectionLimits patient_limits() {
  ConnectionLimits limits;
  limits.read_timeout = 1h;
  limits.head_timeout = 1h;
  return limits;
}

TEST(WaitForCallback, ASlowClientHoldsUpNeitherAnotherClientNorTheRedirect) {
  const std::string real = get_request("/oauth/callback?code=c&state=expected-state");
  for (const std::string stalled : {std::string(), std::string("G"), real.substr(0, 30),
                                    real.substr(0, real.size() - 2)}) {
    Waiting waiting(1h, patient_limits());
    HeldConnection slow(waiting.port(), stalled);
    ASSERT_GE(slow.fd(), 0);
    ASSERT_TRUE(waiting.send(get_request("/favicon.ico")).starts_with("HTTP/1.1 404 Not Found\r\n"))
        << "after " << stalled.size() << " bytes";
    ASSERT_TRUE(waiting.send(real).starts_with("HTTP/1.1 200 OK\r\n"));
    auto result = waiting.result();
    ASSERT_TRUE(result.has_value()) << result.error().code;
    EXPECT_TRUE(std::holds_alternative<AuthorizationCallback::Code>(result->outcome));
  }
}

TEST(WaitForCallback, ACancelIsSeenWhileAClientIsSilent) {
  Waiting waiting(1h, patient_limits());
  HeldConnection silent(waiting.port(), "");
  // Answered after the silent client was taken: connections are taken in the order they came.
  ASSERT_TRUE(waiting.send(get_request("/favicon.ico")).starts_with("HTTP/1.1 404 Not Found\r\n"));
  waiting.cancel();
  auto result = waiting.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "application.desktop_session_cancelled");
}

// Waits until the listener's queue holds `wanted` connections: the listener has taken all the
// others. Says how many were queued when it gives up.
void wait_for_queue(const Waiting& waiting, std::uint32_t wanted, std::string_view what) {
  std::optional<std::uint32_t> queued;
  for (int i = 0; i < 60'000; ++i) {
    queued = testing::accept_queue_length(waiting.native_handle());
    if (queued == wanted) return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << what << ": " << (queued ? std::to_string(*queued) : std::string("unknown"))
         << " connections queued, not " << wanted;
}

TEST(WaitForCallback, IdleClientsOverTheLimitMakeRoomOldestFirst) {
  ManualClock time;
  ConnectionLimits limits = patient_limits();
  limits.max_connections = 3;
  limits.clock = time.clock();
  Waiting waiting(1h, limits);
  std::vector<std::unique_ptr<HeldConnection>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<HeldConnection>(waiting.port(), ""));
  // Three taken, two left waiting until the three have been open for the room time.
  ASSERT_NO_FATAL_FAILURE(wait_for_queue(waiting, 2, "the first three idle clients taken"));
  time.advance(limits.room_after);
  EXPECT_TRUE(waiting.send(get_request("/oauth/callback?code=c&state=expected-state"))
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(waiting.result().has_value());
  // The first three made room for the next two and the redirect, each told why.
  for (int i = 0; i < 3; ++i) {
    const auto answer = testing::read_all(idle[i]->fd());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << i << ": " << answer;
    EXPECT_EQ(body_of(answer), page("The login callback was incomplete.")) << i;
  }
}

// Everyone queued before the wait begins arrives in one accept round, well over the limit of 16
// connections at once: the redirect, wherever it stands among the idle clients, is read and
// answered, and so is every client that had sent its whole request before it.
TEST(WaitForCallback, AFloodAcceptedInOneRoundNeitherLosesTheRedirectNorAnyCompleteRequest) {
  struct Case {
    int idle_before;
    int idle_after;
    bool strays;  // before the redirect, a stray request after every fourth idle client
  };
  const Case cases[] = {{0, 40, false}, {15, 25, false}, {16, 24, false}, {17, 23, false},
                        {40, 0, false}, {100, 0, false}, {30, 30, true}, {60, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.idle_before) + " idle before, " + std::to_string(c.idle_after) +
                 " after" + (c.strays ? ", with strays" : ""));
    auto listener = CallbackListener::bind();
    ASSERT_TRUE(listener);
    std::vector<std::unique_ptr<HeldConnection>> idle;
    std::vector<std::unique_ptr<HeldConnection>> strays;  // all queued before the redirect
    const auto add_idle = [&](int count, bool with_strays) {
      for (int i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<HeldConnection>(listener->port(), ""));
        if (with_strays && i % 4 == 3) {
          strays.push_back(std::make_unique<HeldConnection>(listener->port(), get_request("/favicon.ico")));
        }
      }
    };
    add_idle(c.idle_before, c.strays);
    HeldConnection redirect(listener->port(), get_request("/oauth/callback?code=c&state=expected-state"));
    add_idle(c.idle_after, false);
    ASSERT_GE(redirect.fd(), 0);

    std::atomic<bool> cancel{false};
    auto waited = std::async(std::launch::async, [&] {
      // Held by the test until the wait ends, the idle clients make room as soon as they have
      // been read once.
      ConnectionLimits limits = patient_limits();
      limits.room_after = 0ms;
      return wait_for_callback(*listener, kState, 1h, cancel, limits);
    });
    // The redirect's answer, whichever it is, ends the wait; on a lost redirect the cancel does.
    const auto answer = testing::read_all(redirect.fd(), 1h);
    cancel = true;
    auto result = waited.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    ASSERT_TRUE(result.has_value()) << result.error().code;
    EXPECT_TRUE(std::holds_alternative<AuthorizationCallback::Code>(result->outcome));
    for (const auto& stray : strays) {
      EXPECT_TRUE(testing::read_all(stray->fd(), 1h).starts_with("HTTP/1.1 404 Not Found\r\n"));
    }
  }
}

// A connection that has been read but is not yet open for the room time keeps its place however
// many wait behind it; once it is, the oldest silent one goes first, then one part-way through
// its head.
TEST(WaitForCallback, OnlyAConnectionOpenForTheRoomTimeIsClosedForRoom) {
  ManualClock time;
  ConnectionLimits limits = patient_limits();
  limits.max_connections = 3;
  limits.clock = time.clock();
  Waiting waiting(1h, limits);
  HeldConnection half_sent(waiting.port(), "GET /oauth/callback?code=c&st");
  HeldConnection silent(waiting.port(), "");
  HeldConnection later_silent(waiting.port(), "");
  ASSERT_NO_FATAL_FAILURE(wait_for_queue(waiting, 0, "the three clients taken"));
  time.advance(limits.room_after - 1ms);
  HeldConnection redirect(waiting.port(), get_request("/oauth/callback?code=c&state=expected-state"));
  ASSERT_GE(redirect.fd(), 0);
  // Many passes of the listener go by (one each 50 ms at most); the redirect stays queued.
  EXPECT_EQ(testing::read_all(redirect.fd(), 300ms), "");
  EXPECT_EQ(testing::accept_queue_length(waiting.native_handle()), 1u);

  time.advance(1ms);
  const auto answer = testing::read_all(redirect.fd(), 1h);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  ASSERT_TRUE(waiting.result().has_value());
  EXPECT_EQ(body_of(testing::read_all(silent.fd())), page("The login callback was incomplete."));
  // Closed unanswered when the wait ended: never chosen to make room.
  EXPECT_EQ(testing::read_all(half_sent.fd()), "");
  EXPECT_EQ(testing::read_all(later_silent.fd()), "");
}

// A browser sends its request some time after it connects. While other clients flood the
// listener (idle ones, ones that stop part-way through a request, ones that send junk, each
// reset by the flood after a while), a redirect sent 0 to 1,000 ms after its connection is
// read and answered. The listener's clock stands still, so however slowly a loaded machine runs
// the clients, no connection has been open long enough to be closed for room.
TEST(WaitForCallback, ARedirectSentAWhileAfterItsConnectionIsAnsweredDuringAFlood) {
  using testing::Flood;
  using testing::FloodKind;
  for (const FloodKind kind : {FloodKind::Idle, FloodKind::HalfSent, FloodKind::Junk}) {
    for (const std::size_t per_second : {5'000u, 20'000u}) {
      for (const auto delay : {0ms, 1ms, 10ms, 100ms, 1000ms}) {
        const std::string where = std::string(testing::flood_kind_name(kind)) + " flood of " +
                                  std::to_string(per_second) + " a second, redirect sent " +
                                  std::to_string(delay.count()) + " ms after connecting";
        SCOPED_TRACE(where);
        ManualClock time;
        ConnectionLimits limits = patient_limits();
        limits.clock = time.clock();
        Waiting waiting(1h, limits);
        Flood flood(waiting.port(), {kind, per_second, 256, per_second * 2});
        // The flood under way and past what the listener holds at once.
        for (int i = 0; i < 60'000 && flood.opened() < 2 * limits.max_connections; ++i) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(flood.opened(), 2 * limits.max_connections) << "the flood did not start";
        const int fd = testing::connect_loopback(waiting.port());
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(delay);
        const std::string request = get_request("/oauth/callback?code=c&state=expected-state");
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        const auto answer = testing::read_all(fd, 1h);
        ::close(fd);
        const std::size_t flooded = flood.opened();
        flood.stop();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"))
            << "after " << flooded << " flood connections: " << answer;
        waiting.cancel();
        auto result = waiting.result();
        ASSERT_TRUE(result.has_value()) << result.error().code;
      }
    }
  }
}

TEST(WaitForCallback, CancelEndsTheWaitPromptly) {
  Waiting waiting;
  EXPECT_FALSE(waiting.finished_within(100ms));
  const auto cancelled_at = std::chrono::steady_clock::now();
  waiting.cancel();
  ASSERT_TRUE(waiting.finished_within(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
  auto result = waiting.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "application.desktop_session_cancelled");
  EXPECT_EQ(result.error().category, domain::contracts::ErrorCategory::Cancelled);
  EXPECT_FALSE(result.error().retryable);
}

TEST(WaitForCallback, ZeroTimeOutFailsAtOnceUnlessAlreadyCancelled) {
  auto listener = CallbackListener::bind();
  ASSERT_TRUE(listener);
  std::atomic<bool> cancel{false};
  auto timed_out = wait_for_callback(*listener, kState, 0ms, cancel);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "application.desktop_session_login_timeout");
  EXPECT_TRUE(timed_out.error().retryable);
  cancel = true;
  auto cancelled = wait_for_callback(*listener, kState, 0ms, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "application.desktop_session_cancelled");
}

HttpRequest request_with_host(const std::string& host_line) {
  HttpRequest request;
  request.request_line = "GET /oauth/callback?code=c&state=s HTTP/1.1\r\n";
  request.headers = {"Accept: */*\r\n", host_line, "Host: evil.example\r\n"};
  return request;
}

TEST(CheckRequest, HostMustNameTheLoopback) {
  for (const char* good : {"Host: localhost:51234\r\n", "host: [::1]:51234\r\n",
                           "HOST: 127.0.0.1\r\n", "Host:127.0.0.1:\r\n", "Host: ::1:51234\r\n",
                           "Host:   localhost  \r\n"}) {
    EXPECT_TRUE(check_request(request_with_host(good), "s").has_value()) << good;
  }
  for (const char* bad : {"Host: LOCALHOST\r\n", "Host: localhost:abc\r\n", "Host: ::1\r\n",
                          "Host: 127.0.0.2\r\n", "Host: evil.example\r\n", "Host : localhost\r\n"}) {
    // "Host " is not the four-byte name, so for that line the next one (evil.example) decides.
    auto checked = check_request(request_with_host(bad), "s");
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error(), RequestRejection::Host) << bad;
  }
  HttpRequest no_host;
  no_host.request_line = "GET /oauth/callback?code=c&state=s HTTP/1.0\r\n";
  EXPECT_TRUE(check_request(no_host, "s").has_value());
}

TEST(CheckRequest, PathIsTheOnly404) {
  HttpRequest request;
  request.request_line = "GET /oauth/callback/?code=c&state=s HTTP/1.1\r\n";
  EXPECT_EQ(check_request(request, "s").error(), RequestRejection::Path);
  request.request_line = "GET\r\n";
  EXPECT_EQ(check_request(request, "s").error(), RequestRejection::Path);
  request.request_line = "GET /oauth/./callback?code=c&state=s HTTP/1.1\r\n";
  EXPECT_TRUE(check_request(request, "s").has_value());
}

}  // namespace
}  // namespace vellumry::infrastructure::desktop_session::loopback

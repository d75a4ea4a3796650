// Test doubles for the sign-in service's three seams. The fake browser plays the user's browser:
// it reads the redirect URI and state from the authorization URL and sends the redirect request
// to the real loopback listener over 127.0.0.1.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/desktop_session/desktop_session_service.hpp"
#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/desktop_session/local_http.hpp"

namespace vellumry::application::desktop_session::testing {

using domain::contracts::ErrorCategory;
using infrastructure::desktop_session::FormPairs;

inline StructuredError test_error(std::string code) {
  return StructuredError(code, "application", ErrorCategory::Storage, "test failure", true);
}

class FakeStore final : public SecretStore {
 public:
  bool available = true;
  std::optional<StoredSession> entry;
  std::optional<StructuredError> load_error;
  std::optional<StructuredError> save_error;
  std::optional<StructuredError> remove_error;
  int loads = 0;
  int saves = 0;
  int removes = 0;
  // Runs inside the availability check and inside save: tests hold a check there on a latch,
  // or move a fake clock.
  std::function<void()> during_check;
  std::function<void()> during_save;

  bool is_available() const override {
    if (during_check) during_check();
    return available;
  }
  Result<std::optional<StoredSession>> load() override {
    const std::lock_guard lock(mutex_);
    ++loads;
    if (load_error) return std::unexpected(*load_error);
    return entry;
  }
  Result<void> save(const StoredSession& session) override {
    const std::lock_guard lock(mutex_);
    ++saves;
    if (during_save) during_save();
    if (save_error) return std::unexpected(*save_error);
    entry = session;
    return {};
  }
  Result<void> remove() override {
    const std::lock_guard lock(mutex_);
    ++removes;
    if (remove_error) return std::unexpected(*remove_error);
    entry.reset();
    return {};
  }

 private:
  std::mutex mutex_;
};

// A reply with an ID token whose e-mail claim is `email` (none: no readable claim).
inline TokenSet tokens(std::string access, std::string refresh, std::optional<std::string> email,
                       std::uint64_t expires_in = 3600) {
  return TokenSet{std::move(access), std::move(refresh), std::move(email), expires_in, true};
}

// A reply that carried no ID token at all.
inline TokenSet tokens_without_id_token(std::string access, std::string refresh) {
  return TokenSet{std::move(access), std::move(refresh), std::nullopt, 3600, false};
}

struct ExchangeCall {
  std::string code;
  std::string redirect_uri;
  std::string verifier;
};

class FakeTokenClient final : public TokenClient {
 public:
  std::deque<Result<TokenSet>> exchange_results;
  std::deque<Result<TokenSet>> refresh_results;
  Result<void> revoke_result;
  std::vector<ExchangeCall> exchanges;
  std::vector<std::string> refreshes;
  std::vector<std::string> revokes;
  // Runs while a grant is "on the wire" (tests move a fake clock there); may throw.
  std::function<void()> during_request;

  Result<TokenSet> exchange_code(std::string_view code, std::string_view redirect_uri,
                                 std::string_view verifier) override {
    exchanges.push_back({std::string(code), std::string(redirect_uri), std::string(verifier)});
    if (during_request) during_request();
    return next(exchange_results);
  }
  Result<TokenSet> refresh(std::string_view refresh_token) override {
    refreshes.emplace_back(refresh_token);
    if (during_request) during_request();
    return next(refresh_results);
  }
  Result<void> revoke(std::string_view refresh_token) override {
    revokes.emplace_back(refresh_token);
    return revoke_result;
  }

 private:
  static Result<TokenSet> next(std::deque<Result<TokenSet>>& results) {
    if (results.empty()) return std::unexpected(test_error("test.unexpected_token_request"));
    auto result = std::move(results.front());
    results.pop_front();
    return result;
  }
};

// The value of `name` in the URL's query, form-decoded.
inline std::optional<std::string> query_value(const std::string& url, const std::string& name) {
  const auto question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  for (auto& [key, value] : infrastructure::desktop_session::form_urldecode(url.substr(question + 1))) {
    if (key == name) return value;
  }
  return std::nullopt;
}

class FakeBrowser final : public BrowserOpener {
 public:
  enum class Mode { Redirect, Silent, Fail };
  Mode mode = Mode::Redirect;
  // Query pairs the "provider" sends back besides the state, e.g. "code=abc".
  std::string redirect_query = "code=the-code";
  std::vector<std::string> opened;
  std::vector<std::string> answers;  // what the loopback page said, one per redirect

  ~FakeBrowser() override {
    for (auto& thread : threads_) thread.join();
  }

  // The loopback pages received so far, waiting up to 2 s for `count` of them.
  std::vector<std::string> wait_for_answers(std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      {
        const std::lock_guard lock(mutex_);
        if (answers.size() >= count) return answers;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::lock_guard lock(mutex_);
    return answers;
  }

  Result<void> open(std::string_view address) override {
    const std::lock_guard lock(mutex_);
    opened.emplace_back(address);
    if (mode == Mode::Fail) {
      return std::unexpected(infrastructure::desktop_session::errors::browser_open_failed());
    }
    if (mode == Mode::Silent) return {};
    const std::string url(address);
    const auto redirect = query_value(url, "redirect_uri").value_or("");
    const auto state = query_value(url, "state").value_or("");
    const auto port_at = redirect.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(port_at + 1)));
    const std::string target = "/oauth/callback?" + redirect_query + "&state=" + state;
    threads_.emplace_back([this, port, target] {
      auto answer = vellumry::testing::exchange_raw(port, vellumry::testing::get_request(target));
      const std::lock_guard inner(mutex_);
      answers.push_back(std::move(answer));
    });
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace vellumry::application::desktop_session::testing

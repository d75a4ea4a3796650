#include "infrastructure/desktop_session/token_client.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <expected>
#include <mutex>

#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/token_response.hpp"
#include "infrastructure/desktop_session/url.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool global_init_succeeded() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// One exchange in flight: the reply as it arrives and the two deadlines.
struct Transfer {
  Clock::time_point head_deadline;
  Clock::time_point body_deadline;
  std::chrono::milliseconds body_timeout{};
  std::size_t max_body_bytes = 0;
  long status = 0;
  bool head_complete = false;
  bool body_too_large = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the status of this (possibly interim) response.
    // Parsed within the line: curl's buffer is not NUL-terminated.
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    transfer.status = status;
  } else if ((line == "\r\n" || line == "\n") && transfer.status >= 200) {
    // The final head is complete; the body gets its own time.
    transfer.head_complete = true;
    transfer.body_deadline = Clock::now() + transfer.body_timeout;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    return 0;  // aborts the transfer
  }
  transfer.body.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  const auto deadline = transfer.head_complete ? transfer.body_deadline : transfer.head_deadline;
  return Clock::now() >= deadline ? 1 : 0;
}

struct TransferFailure {
  enum class Kind { NoReply, BodyUnreadable };
  Kind kind = Kind::NoReply;
  long status = 0;  // of the head that did arrive, for BodyUnreadable
};

struct Reply {
  long status = 0;
  std::string body;
};

}  // namespace

// libcurl's caches shared by every request of one client (name resolution and TLS sessions), so
// that a refresh resumes what the sign-in set up. Open connections are not shared: see post_form.
struct HttpTokenClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

std::expected<Reply, TransferFailure> post_form(HttpTokenClient::Shared& shared,
                                                const HttpClientSettings& settings,
                                                const std::string& url, const std::string& body) {
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(TransferFailure{});
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const char* header : {"Accept: application/json",
                             "Content-Type: application/x-www-form-urlencoded",
                             // No "100 Continue" round trip before the form.
                             "Expect:"}) {
    curl_slist* extended = curl_slist_append(headers.get(), header);
    if (extended == nullptr) return std::unexpected(TransferFailure{});
    (void)headers.release();
    headers.reset(extended);
  }

  Transfer transfer;
  transfer.head_deadline = Clock::now() + settings.request_timeout;
  transfer.body_timeout = settings.body_timeout;
  transfer.max_body_bytes = settings.max_body_bytes;

  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SHARE, shared.share);
  // Every request on a connection of its own, closed after it. On a reused connection that dies
  // without an answer libcurl sends the request again by itself, and a token request must go out
  // once: a code or a refresh token sent twice is refused, or taken by the service as a stolen
  // token and the session revoked. A lost answer is reported as unreachable instead.
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  if (settings.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file->c_str());

  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) {
    // Once the head has arrived the server has answered: what fails after it is the body.
    if (!transfer.head_complete) return std::unexpected(TransferFailure{});
    return std::unexpected(
        TransferFailure{TransferFailure::Kind::BodyUnreadable, transfer.status});
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return Reply{status, std::move(transfer.body)};
}

// The endpoint below the issuer, judged before anything is sent: one that forms no absolute URL
// cannot be reached (libcurl would guess "http://" for it), and one that would carry the code,
// the verifier or a token in clear text is a bad issuer setting.
Result<std::string> endpoint_url(const OidcConfig& config, std::string_view path) {
  auto parsed = parse_absolute_url(config.issuer + std::string(path));
  if (!parsed) return std::unexpected(errors::unreachable());
  if (!is_secure_transport(*parsed)) return std::unexpected(errors::issuer_invalid());
  // The request goes exactly where the check looked.
  return std::move(parsed->text);
}

}  // namespace

Result<TokenSet> UnavailableTokenClient::exchange_code(std::string_view, std::string_view,
                                                       std::string_view) {
  return std::unexpected(errors::http_client_failed());
}

Result<TokenSet> UnavailableTokenClient::refresh(std::string_view) {
  return std::unexpected(errors::http_client_failed());
}

Result<void> UnavailableTokenClient::revoke(std::string_view) {
  return std::unexpected(errors::http_client_failed());
}

Result<std::shared_ptr<HttpTokenClient>> HttpTokenClient::create(OidcConfig config,
                                                                 HttpClientSettings settings) {
  if (!global_init_succeeded()) return std::unexpected(errors::http_client_failed());
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected(errors::http_client_failed());
  bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) ==
                CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK;
  for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) return std::unexpected(errors::http_client_failed());
  return std::shared_ptr<HttpTokenClient>(
      new HttpTokenClient(std::move(config), std::move(settings), std::move(shared)));
}

HttpTokenClient::HttpTokenClient(OidcConfig config, HttpClientSettings settings,
                                 std::unique_ptr<Shared> shared)
    : config_(std::move(config)), settings_(std::move(settings)), shared_(std::move(shared)) {}

HttpTokenClient::~HttpTokenClient() = default;

Result<TokenSet> HttpTokenClient::exchange_code(std::string_view code,
                                                std::string_view redirect_uri,
                                                std::string_view code_verifier) {
  return post_token({{"grant_type", "authorization_code"},
                     {"code", std::string(code)},
                     {"redirect_uri", std::string(redirect_uri)},
                     {"client_id", config_.client_id},
                     {"code_verifier", std::string(code_verifier)}},
                    errors::kTokenExchangeFailedCode);
}

Result<TokenSet> HttpTokenClient::refresh(std::string_view refresh_token) {
  return post_token({{"grant_type", "refresh_token"},
                     {"refresh_token", std::string(refresh_token)},
                     {"client_id", config_.client_id}},
                    errors::kRefreshFailedCode, refresh_token);
}

Result<TokenSet> HttpTokenClient::post_token(const FormPairs& fields,
                                             std::string_view failure_code,
                                             std::string_view sent_refresh_token) {
  const auto url = endpoint_url(config_, kTokenPath);
  if (!url) return std::unexpected(url.error());
  auto reply = post_form(*shared_, settings_, *url, form_urlencode(fields));
  if (!reply) {
    if (reply.error().kind == TransferFailure::Kind::NoReply) {
      return std::unexpected(errors::unreachable());
    }
    return std::unexpected(unreadable_reply(failure_code));
  }
  return judge_token_reply(reply->status, reply->body, failure_code, sent_refresh_token);
}

Result<void> HttpTokenClient::revoke(std::string_view refresh_token) {
  const auto url = endpoint_url(config_, kRevokePath);
  if (!url) return std::unexpected(url.error());
  const FormPairs fields = {{"token", std::string(refresh_token)},
                            {"token_type_hint", "refresh_token"},
                            {"client_id", config_.client_id}};
  auto reply = post_form(*shared_, settings_, *url, form_urlencode(fields));
  if (!reply && reply.error().kind == TransferFailure::Kind::NoReply) {
    return std::unexpected(errors::unreachable());
  }
  // Only the status decides: the body of a revocation is never looked at, so one that breaks off
  // after a 2xx head is still a success.
  const long status = reply ? reply->status : reply.error().status;
  if (status >= 200 && status <= 299) return {};
  return std::unexpected(errors::revoke_failed());
}

}  // namespace vellumry::infrastructure::desktop_session::oidc

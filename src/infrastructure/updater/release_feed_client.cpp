// The release feed request over libcurl: one easy handle per call, no connection reuse, no
// redirects, and three separate time limits (connect, until the headers, then the body).
#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "infrastructure/updater/release_feed.hpp"

namespace vellumry::infrastructure::updater {

namespace {

using Clock = std::chrono::steady_clock;

bool global_curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// What the callbacks share during one transfer.
struct Transfer {
  CURL* handle = nullptr;
  const ReleaseFeedRequest* request = nullptr;
  Clock::time_point started;
  std::optional<Clock::time_point> headers_done;
  std::string body;
  bool body_too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    // The blank line ends one header block; an interim 1xx answer is followed by another.
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !transfer.headers_done) transfer.headers_done = Clock::now();
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.request->max_body_bytes) {
    transfer.body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    transfer.body.append(data, length);
  } catch (...) {
    // No exception may unwind through libcurl's C frames.
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// curl calls this at least once a second, also while nothing arrives, so the two phase limits
// are enforced with that granularity. Returning non-zero aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (transfer.headers_done) {
    return now - *transfer.headers_done > transfer.request->body_timeout ? 1 : 0;
  }
  curl_off_t sent_at_us = 0;  // when the request began to go out, from the start of the call
  curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &sent_at_us);
  if (sent_at_us <= 0) return 0;  // still connecting: the connect limit applies
  const auto sent_at = transfer.started + std::chrono::microseconds(sent_at_us);
  return now - sent_at > transfer.request->header_timeout ? 1 : 0;
}

struct Answer {
  long status = 0;
  std::string body;
};

std::expected<Answer, ReleaseFeedFailure> get(const ReleaseFeedRequest& request) {
  if (!global_curl_ready()) return std::unexpected(ReleaseFeedFailure{});
  EasyHandle easy;
  if (easy.handle == nullptr) return std::unexpected(ReleaseFeedFailure{});
  easy.headers = curl_slist_append(nullptr, "Accept: application/json");
  if (easy.headers == nullptr) return std::unexpected(ReleaseFeedFailure{});

  Transfer transfer;
  transfer.handle = easy.handle;
  transfer.request = &request;
  const std::string url = request.origin + std::string(kReleaseFeedPath);
  const std::string user_agent(kReleaseFeedUserAgent);
  const auto total_limit =
      request.connect_timeout + request.header_timeout + request.body_timeout;

  CURL* h = easy.handle;
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
  // Loopback never goes through a proxy from the environment.
  ok = ok && curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(request.connect_timeout.count())) == CURLE_OK;
  // A backstop only: the phase limits below strike first.
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(total_limit.count()) + 1000L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (request.ca_file) {
    ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  if (!ok) return std::unexpected(ReleaseFeedFailure{});

  transfer.started = Clock::now();
  if (curl_easy_perform(h) != CURLE_OK) return std::unexpected(ReleaseFeedFailure{});
  Answer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

}  // namespace

ReleaseFeedOutcome discover_website_update(std::string_view current_version,
                                           const ReleaseFeedRequest& request) {
  try {
    auto answer = get(request);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 204) return std::nullopt;
    if (answer->status < 200 || answer->status > 299) return std::unexpected(ReleaseFeedFailure{});
    const auto latest = parse_latest_release_response(answer->body);
    if (!latest) return std::unexpected(ReleaseFeedFailure{});
    return newer_release(current_version, *latest);
  } catch (const std::exception&) {
    // Out of memory inside the call; the check must still answer.
    return std::unexpected(ReleaseFeedFailure{});
  }
}

ReleaseFeedOutcome discover_website_update(std::string_view current_version) {
  return discover_website_update(current_version, ReleaseFeedRequest{});
}

}  // namespace vellumry::infrastructure::updater

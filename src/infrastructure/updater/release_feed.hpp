// The maker's release feed: one HTTPS GET of "/api/v1/desktop/releases/latest" whose JSON answer
// describes the latest published release, and the decision whether it is newer than the running
// version. Blocking; shares nothing, takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/updater/updater_settings.hpp"
#include "infrastructure/updater/updater_types.hpp"

namespace vellumry::infrastructure::updater {

// The body of the feed's answer.
struct LatestReleaseResponse {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> notes_zh;
  std::optional<std::string> pub_date;

  friend bool operator==(const LatestReleaseResponse&, const LatestReleaseResponse&) = default;
};

// A failed lookup. It carries no cause: the check records only that it failed.
struct ReleaseFeedFailure {
  friend bool operator==(const ReleaseFeedFailure&, const ReleaseFeedFailure&) = default;
};

// A newer release, nullopt for no update, or failure.
using ReleaseFeedOutcome = std::expected<std::optional<UpdateInfo>, ReleaseFeedFailure>;

// One request's settings. The defaults are the production request; tests point it at a local
// server and shorten the limits.
struct ReleaseFeedRequest {
  std::string origin{kReleaseFeedOrigin};
  std::chrono::milliseconds connect_timeout{10'000};
  // From sending the request until status and headers are in.
  std::chrono::milliseconds header_timeout{20'000};
  // From the headers until the whole body is in.
  std::chrono::milliseconds body_timeout{20'000};
  // A release document is a few kilobytes; a larger answer is not a release document.
  std::size_t max_body_bytes = 1024 * 1024;
  // Trust anchors (PEM file) in place of the system's; for tests against a local TLS server.
  std::optional<std::string> ca_file;
};

// Strict reader of the feed's body: one JSON object (keys in any order, unknown keys skipped,
// repeated keys refused, `version` a required string, the other three strings or null) or an
// array of exactly the four values in that order. nullopt when the body is not of that form.
std::optional<LatestReleaseResponse> parse_latest_release_response(std::string_view body);

// Removes every leading "v" or "V"; nothing else.
std::string_view normalize_version_text(std::string_view text);

// The newer release when the feed's version has strictly higher precedence than the running one
// (build metadata ignored); nullopt when it does not or when either version is not a semantic
// version after normalising.
std::optional<UpdateInfo> newer_release(std::string_view current_version,
                                        const LatestReleaseResponse& latest);

// Asks the feed whether a release newer than `current_version` exists. 204 is no update;
// another status outside 200..299 (redirects included: none is followed), a transport error, a
// time limit or an unusable body is failure.
ReleaseFeedOutcome discover_website_update(std::string_view current_version,
                                           const ReleaseFeedRequest& request);
ReleaseFeedOutcome discover_website_update(std::string_view current_version);

}  // namespace vellumry::infrastructure::updater

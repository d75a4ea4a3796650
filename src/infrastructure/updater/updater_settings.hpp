// The maker's addresses the updater uses. Built into the program: no setting or environment
// variable changes them.
#pragma once

#include <chrono>
#include <string_view>

namespace vellumry::infrastructure::updater {

// HTTPS origin of the maker's update gateway, which serves the release feed.
inline constexpr std::string_view kReleaseFeedOrigin = "https://updates.vellumry.example";
inline constexpr std::string_view kReleaseFeedPath = "/api/v1/desktop/releases/latest";

// The update plug-in's endpoint on the same gateway; the plug-in fills the placeholders.
inline constexpr std::string_view kUpdatePluginEndpoint =
    "https://updates.vellumry.example/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}";

// The public half of the key pair that signs update packages: Base64 of a minisign public-key
// file. The shell configuration hands it to the update plug-in, and the updater verifies every
// downloaded package against it.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjBBMkE4Q0Q4QTFCNDUwOApSV1FJUlJ1S3phaWlJ"
    "RTErNG5JM2VUMGtSSEFOV0xnNDdXNENZRVdkbXBDSmtJNDJPT2g0N1cyNgo=";

// Where the interface sends the user under the "website" installation method.
inline constexpr std::string_view kDownloadPageUrl = "https://vellumry.example/download/";

// The release feed request's user agent: a fixed text that does not follow the running version.
inline constexpr std::string_view kReleaseFeedUserAgent = "Vellumry/0.8.0";

// How long after start-up the one automatic check runs.
inline constexpr std::chrono::nanoseconds kStartupCheckDelay = std::chrono::seconds(5);

// The event that carries every status change to the interface.
inline constexpr std::string_view kUpdaterStatusEvent = "updater://status";

}  // namespace vellumry::infrastructure::updater

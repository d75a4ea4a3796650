// The updater's status records: what the interface sees as the answer of the update commands and
// as the payload of every "updater://status" event. Keys are written in declaration order and
// every key is always present (an absent value is null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/json_text.hpp"

namespace vellumry::infrastructure::updater {

enum class UpdaterPhase { Idle, Checking, Available, Downloading, Downloaded, Installing };

// BuiltIn: the shell's update plug-in downloads, verifies and installs the package.
// Website: the user downloads the new version from the maker's download page.
enum class UpdateInstallationMethod { BuiltIn, Website };

// One newer release.
struct UpdateInfo {
  std::string version;  // exactly as its source gave it (a leading "v" stays)
  std::optional<std::string> notes;
  std::optional<std::string> notes_zh;
  std::optional<std::string> pub_date;  // passed on as text, never parsed
  std::optional<std::uint64_t> size;    // package bytes; the release feed never gives one

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // absent while the server has announced no length

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

struct UpdaterSnapshot {
  std::string current_version;
  UpdateInstallationMethod installation_method = UpdateInstallationMethod::Website;
  UpdaterPhase phase = UpdaterPhase::Idle;
  std::optional<std::uint64_t> checked_at_ms;
  bool up_to_date = false;
  std::optional<UpdateInfo> update;
  std::optional<DownloadProgress> download_progress;
  std::optional<std::string> error_code;

  friend bool operator==(const UpdaterSnapshot&, const UpdaterSnapshot&) = default;
};

std::string_view to_string(UpdaterPhase phase);                 // "idle", "checking", ...
std::string_view to_string(UpdateInstallationMethod method);    // "built_in", "website"

void write_json(domain::contracts::JsonTextWriter& writer, UpdaterPhase phase);
void write_json(domain::contracts::JsonTextWriter& writer, UpdateInstallationMethod method);
void write_json(domain::contracts::JsonTextWriter& writer, const UpdateInfo& info);
void write_json(domain::contracts::JsonTextWriter& writer, const DownloadProgress& progress);
void write_json(domain::contracts::JsonTextWriter& writer, const UpdaterSnapshot& snapshot);

// The compact JSON text of a snapshot: the command answer and the event payload.
std::string to_json_text(const UpdaterSnapshot& snapshot);

}  // namespace vellumry::infrastructure::updater

// UpdaterService: the updater's one object. It holds the whole update state in memory (nothing
// is stored: every start begins "idle"), answers status requests with an UpdaterSnapshot, runs
// update checks, and pushes every change as the event "updater://status". Beside the website
// method, which the public constructor fixes, it carries the built-in path that downloads,
// verifies and installs packages through the shell's update plug-in.
//
// Copies share one state behind one mutex, the updater state lock. The lock is held only for the
// field reads and writes of one step, never across a request, an event push or an installation,
// and it is not re-entrant: a holder builds snapshots with snapshot_of, never with snapshot().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "infrastructure/updater/release_feed.hpp"
#include "infrastructure/updater/update_plugin.hpp"
#include "infrastructure/updater/updater_types.hpp"
#include "infrastructure/updater/verified_package.hpp"

namespace vellumry::infrastructure::updater {

// The mutable state; every field is read and written only under the updater state lock.
struct Inner {
  std::optional<std::uint64_t> checked_at_ms;  // when the last completed check began
  std::optional<UpdateInfo> update;
  std::optional<DownloadProgress> download_progress;
  std::unique_ptr<UpdateHandle> pending_update;                    // built-in method only
  std::optional<std::string> error_code;
  std::shared_ptr<const VerifiedPackage> downloaded_package;       // built-in method only
  bool up_to_date = false;
  UpdaterPhase phase = UpdaterPhase::Idle;
};

// Builds a snapshot from a state the caller has locked. The plug-in handle and the package
// never reach it.
UpdaterSnapshot snapshot_of(std::string_view current_version, UpdateInstallationMethod method,
                            const Inner& state);

// The shared refusals of download and install.
domain::contracts::StructuredError unsupported_platform_error();
domain::contracts::StructuredError no_pending_update_error();
domain::contracts::StructuredError install_blocked_error();
domain::contracts::StructuredError install_failed_error();

// The UpdateInfo of a plug-in update handle: version and notes from the handle, "notes_zh",
// "pub_date" and "size" from its raw release document, each only when of the right JSON type.
UpdateInfo update_info(const UpdateHandle& handle);

class UpdaterService {
 public:
  // True while a processing run is incomplete (or that query fails) or a batch export is
  // queued, running or cancelling: the application core's long-running-task question.
  using LongRunningTasksProbe = std::function<bool()>;
  // The website method's lookup; runs blocking on the caller's thread.
  using WebsiteLookup = std::function<ReleaseFeedOutcome(std::string current_version)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // What tests and the built-in path change; production uses the defaults.
  struct Options {
    UpdateInstallationMethod installation_method = UpdateInstallationMethod::Website;
    WebsiteLookup website_lookup;  // empty: the maker's release feed
    WallClock wall_clock;          // empty: the system clock
    MonotonicClock monotonic_clock;  // empty: the steady clock (progress throttling)
    // Base64 of the minisign public-key file that packages must be signed with; empty: the
    // configured update-signing key (kUpdatePublicKey).
    std::string update_public_key;
  };

  // The method is "website" and the lookup is the maker's release feed.
  UpdaterService(LongRunningTasksProbe has_active_long_running_tasks, std::string current_version);
  UpdaterService(LongRunningTasksProbe has_active_long_running_tasks, std::string current_version,
                 Options options);

  const std::string& current_version() const { return current_version_; }
  UpdateInstallationMethod installation_method() const { return installation_method_; }

  // The current status, taken under the lock.
  UpdaterSnapshot snapshot() const;

  // Moves "idle" or "available" to "checking" and clears the last outcome (update, error,
  // up-to-date flag, progress, pending handle and package; checked_at_ms stays). False, with
  // nothing changed, in any other phase.
  bool begin_check();

  // Pushes a fresh snapshot as "updater://status". A failed push is dropped.
  void emit(UpdaterAppHandle& app) const;

  // One update check. Blocks for the lookup (the caller runs it off the interface thread).
  // Never fails: a failed lookup is recorded as "application.updater_check_failed". A check
  // refused because another one runs (or a package waits) answers the current snapshot and
  // pushes nothing. With the built-in method a newer release is downloaded within the check.
  UpdaterSnapshot check(UpdaterAppHandle& app);

  // The start-up check: one check, its answer dropped.
  void run_startup_check(UpdaterAppHandle& app);

  // Downloads the pending update (built-in method only) with throttled progress events and
  // keeps it only once its signature verified against the update-signing key. A failed transfer
  // or verification is not an error: it shows as "available" with
  // "application.updater_download_failed" in the answered snapshot.
  domain::contracts::Result<UpdaterSnapshot> download(UpdaterAppHandle& app);

  // Installs the downloaded package (built-in method only) and restarts the application
  // through `app`. Refused while long-running tasks are active.
  domain::contracts::Result<void> install(UpdaterAppHandle& app);

 private:
  struct Shared {
    mutable std::mutex lock;
    Inner inner;
  };

  LongRunningTasksProbe has_active_long_running_tasks_;
  std::string current_version_;
  UpdateInstallationMethod installation_method_;
  WebsiteLookup website_lookup_;
  WallClock wall_clock_;
  MonotonicClock monotonic_clock_;
  std::optional<MinisignPublicKey> update_public_key_;  // none when the setting is not a key
  std::shared_ptr<Shared> state_;
};

}  // namespace vellumry::infrastructure::updater

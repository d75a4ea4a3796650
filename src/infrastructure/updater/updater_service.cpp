/*
 * Takes an update from check to installation as a state machine over one locked record. A check
 * asks the website lookup or the plug-in for a newer release and, with the built-in method, goes
 * straight on to the download. A download stores a verified package, which an installation hands
 * to the plug-in before restarting the application. Each step claims its phase under the lock,
 * does the slow work unlocked, then locks again to record the result, so the phase keeps other
 * callers out meanwhile. The interface follows through pushed snapshots.
 */
#include "infrastructure/updater/updater_service.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/updater/updater_settings.hpp"

namespace vellumry::infrastructure::updater {

namespace {

using domain::contracts::ErrorCategory;
using domain::contracts::ErrorSeverity;
using domain::contracts::StructuredError;

// The first two appear only as error_code in snapshots; the third is also the code of the error
// that install returns.
constexpr std::string_view kCheckFailed = "application.updater_check_failed";
constexpr std::string_view kDownloadFailed = "application.updater_download_failed";
constexpr std::string_view kInstallFailed = "application.updater_install_failed";

// Progress events come at most this often; the counters move with every piece.
constexpr auto kProgressPushInterval = std::chrono::milliseconds(120);

// The updater's errors carry their fields directly so that one of them can be a warning.
StructuredError updater_error(std::string_view code, ErrorCategory category,
                              ErrorSeverity severity, std::string_view message, bool retryable) {
  StructuredError error(code, "application", category, message, retryable);
  error.severity = severity;
  return error;
}

// Whole milliseconds since the Unix epoch; a clock before the epoch reads 0.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Without this test the unsigned cast would turn -1 ms into 18446744073709551615.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Compares before adding, because the sum itself would wrap: with b = 10, an a above the maximum
// minus 10 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

void push(UpdaterAppHandle& app, const UpdaterSnapshot& snapshot) {
  // The JSON text is built inside the try as well, so a failure there is dropped like a failed
  // push.
  try {
    (void)app.emit_event(kUpdaterStatusEvent, to_json_text(snapshot));
  } catch (...) {
    // A failed push changes nothing; the interface sees the state with the next one.
  }
}

// The answer of the installation method's source.
struct LookupOutcome {
  enum class Kind { NewerRelease, NoUpdate, Failure };
  // The default makes a bare `{}` mean a failed lookup, never "no update".
  Kind kind = Kind::Failure;
  UpdateInfo info;
  std::unique_ptr<UpdateHandle> handle;  // empty with the website method
};

// Unpacks two layers: an empty outer result is a failed lookup, an empty inner one a successful
// lookup without a newer release.
LookupOutcome website_outcome(const UpdaterService::WebsiteLookup& lookup,
                              const std::string& current_version) {
  try {
    ReleaseFeedOutcome found = lookup ? lookup(current_version)
                                      : discover_website_update(current_version);
    if (!found) return {};
    if (!*found) return {LookupOutcome::Kind::NoUpdate, {}, nullptr};
    return {LookupOutcome::Kind::NewerRelease, std::move(**found), nullptr};
  } catch (...) {
    // The lookup ended without a result.
    return {};
  }
}

LookupOutcome plugin_outcome(UpdaterAppHandle& app) {
  try {
    auto updater = app.build_plugin_updater();
    if (!updater || !*updater) return {};
    auto found = (*updater)->check();
    if (!found) return {};
    if (!*found) return {LookupOutcome::Kind::NoUpdate, {}, nullptr};
    // Read while `found` still owns the handle; the next line moves it into the outcome.
    UpdateInfo info = update_info(**found);
    return {LookupOutcome::Kind::NewerRelease, std::move(info), std::move(*found)};
  } catch (...) {
    return {};
  }
}

}  // namespace

// The only warning among these refusals. It is not retryable because the method is set at
// construction and the same call would be refused again.
StructuredError unsupported_platform_error() {
  return updater_error("application.updater_unsupported_platform", ErrorCategory::Unsupported,
                       ErrorSeverity::Warning, "This platform installs updates from the website",
                       false);
}

StructuredError no_pending_update_error() {
  return updater_error("application.updater_no_pending_update", ErrorCategory::Internal,
                       ErrorSeverity::Error, "No update package is ready to install", false);
}

// Retryable because install returns it before touching the state: the downloaded package still
// waits.
StructuredError install_blocked_error() {
  return updater_error("application.updater_install_blocked", ErrorCategory::Internal,
                       ErrorSeverity::Error, "A scan or export is still running", true);
}

StructuredError install_failed_error() {
  return updater_error(kInstallFailed, ErrorCategory::Internal, ErrorSeverity::Error,
                       "The update package could not be installed", true);
}

UpdateInfo update_info(const UpdateHandle& handle) {
  UpdateInfo info;
  info.version = handle.version();
  info.notes = handle.notes();
  // Kept in a local because `document` refers into it until the function returns.
  const domain::contracts::JsonValue raw = handle.raw_release();
  const nlohmann::json& document = raw.get();
  // Version and notes are already set, so a release document of another shape costs only the
  // optional fields.
  if (!document.is_object()) return info;
  if (const auto it = document.find("notes_zh"); it != document.end() && it->is_string()) {
    info.notes_zh = it->get<std::string>();
  }
  if (const auto it = document.find("pub_date"); it != document.end() && it->is_string()) {
    info.pub_date = it->get<std::string>();
  }
  // Only a whole number from 0 up: a fraction, a negative number or digits in a string give none.
  if (const auto it = document.find("size"); it != document.end()) {
    if (it->is_number_unsigned()) {
      info.size = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      // The JSON parser stores non-negative integers as unsigned, so this branch serves documents
      // built in code from a signed value, such as an int 2048.
      info.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return info;
}

UpdaterSnapshot snapshot_of(std::string_view current_version, UpdateInstallationMethod method,
                            const Inner& state) {
  // Initialised by position, so the order must follow the members of UpdaterSnapshot. The values
  // are copies and stay valid after the lock is released.
  return UpdaterSnapshot{std::string(current_version), method,        state.phase,
                         state.checked_at_ms,          state.up_to_date, state.update,
                         state.download_progress,      state.error_code};
}

UpdaterService::UpdaterService(LongRunningTasksProbe has_active_long_running_tasks,
                               std::string current_version)
    : UpdaterService(std::move(has_active_long_running_tasks), std::move(current_version),
                     Options{}) {}

// A key text that does not parse does not fail construction: update_public_key_ stays empty, and
// every later download then fails its verification.
UpdaterService::UpdaterService(LongRunningTasksProbe has_active_long_running_tasks,
                               std::string current_version, Options options)
    : has_active_long_running_tasks_(std::move(has_active_long_running_tasks)),
      current_version_(std::move(current_version)),
      installation_method_(options.installation_method),
      website_lookup_(std::move(options.website_lookup)),
      wall_clock_(std::move(options.wall_clock)),
      monotonic_clock_(std::move(options.monotonic_clock)),
      update_public_key_(parse_minisign_public_key_base64(
          options.update_public_key.empty() ? kUpdatePublicKey : options.update_public_key)),
      state_(std::make_shared<Shared>()) {
  // Filled in once, since calling an empty std::function throws; website_lookup_ may stay empty
  // because website_outcome tests it.
  if (!wall_clock_) wall_clock_ = [] { return std::chrono::system_clock::now(); };
  if (!monotonic_clock_) monotonic_clock_ = [] { return std::chrono::steady_clock::now(); };
}

UpdaterSnapshot UpdaterService::snapshot() const {
  std::lock_guard guard(state_->lock);
  return snapshot_of(current_version_, installation_method_, state_->inner);
}

bool UpdaterService::begin_check() {
  std::lock_guard guard(state_->lock);
  Inner& inner = state_->inner;
  // Test and change happen under one lock, so of two simultaneous callers only one gets true.
  // Refusing "downloaded" keeps a waiting package from being discarded by a new check.
  if (inner.phase != UpdaterPhase::Idle && inner.phase != UpdaterPhase::Available) return false;
  inner.phase = UpdaterPhase::Checking;
  // Cleared here because check later sets only the fields its outcome changes: "no update", for
  // example, relies on `update` being empty already.
  inner.error_code.reset();
  inner.up_to_date = false;
  inner.update.reset();
  inner.download_progress.reset();
  inner.downloaded_package.reset();
  inner.pending_update.reset();
  return true;
}

void UpdaterService::emit(UpdaterAppHandle& app) const { push(app, snapshot()); }

UpdaterSnapshot UpdaterService::check(UpdaterAppHandle& app) {
  // The lock is free between the two calls, so the answer may already show a later phase than the
  // one that refused the check.
  if (!begin_check()) return snapshot();
  emit(app);
  // Read before the lookup: checked_at_ms tells when the check began, however long it took.
  const std::uint64_t check_time = millis_since_epoch(wall_clock_());

  LookupOutcome outcome = installation_method_ == UpdateInstallationMethod::Website
                              ? website_outcome(website_lookup_, current_version_)
                              : plugin_outcome(app);

  // Only noted under the lock and acted on after it: download takes the same non-recursive mutex.
  bool start_download = false;
  {
    std::lock_guard guard(state_->lock);
    Inner& inner = state_->inner;
    // Written for a failed lookup too, so it does not show that the check succeeded.
    inner.checked_at_ms = check_time;
    switch (outcome.kind) {
      case LookupOutcome::Kind::NewerRelease:
        inner.phase = UpdaterPhase::Available;
        inner.update = std::move(outcome.info);
        inner.pending_update = std::move(outcome.handle);
        start_download = installation_method_ == UpdateInstallationMethod::BuiltIn;
        break;
      case LookupOutcome::Kind::NoUpdate:
        inner.phase = UpdaterPhase::Idle;
        inner.up_to_date = true;
        break;
      case LookupOutcome::Kind::Failure:
        inner.phase = UpdaterPhase::Idle;
        inner.error_code = std::string(kCheckFailed);
        break;
    }
  }
  emit(app);
  // The download records its own outcome and events; its answer is not needed here.
  if (start_download) (void)download(app);
  // Usually shows the finished download. If another caller began the transfer first, download
  // returned at once and this may still read "downloading".
  return snapshot();
}

void UpdaterService::run_startup_check(UpdaterAppHandle& app) { (void)check(app); }

domain::contracts::Result<UpdaterSnapshot> UpdaterService::download(UpdaterAppHandle& app) {
  if (installation_method_ != UpdateInstallationMethod::BuiltIn) {
    return std::unexpected(unsupported_platform_error());
  }
  std::unique_ptr<UpdateHandle> handle;
  {
    std::lock_guard guard(state_->lock);
    Inner& inner = state_->inner;
    switch (inner.phase) {
      // A package that already waits is not fetched again.
      case UpdaterPhase::Idle:
      case UpdaterPhase::Downloaded:
        return std::unexpected(no_pending_update_error());
      case UpdaterPhase::Checking:
      case UpdaterPhase::Downloading:
      case UpdaterPhase::Installing:
        // A second request during a transfer answers the current progress.
        return snapshot_of(current_version_, installation_method_, inner);
      case UpdaterPhase::Available:
        break;
    }
    // The transfer uses a copy, so it needs no lock, and the stored handle remains for a retry and
    // for the installation.
    if (inner.pending_update) handle = inner.pending_update->copy();
    // Tested before the phase changes, so a missing handle leaves the state as it was.
    if (!handle) return std::unexpected(no_pending_update_error());
    inner.phase = UpdaterPhase::Downloading;
    inner.error_code.reset();
    inner.download_progress = DownloadProgress{0, std::nullopt};
  }
  emit(app);

  // Counts from the push just made, so the first progress event also waits out the interval.
  auto last_push = monotonic_clock_();
  // Receives the size of one piece, not a running total: pieces of 1000 and 500 bytes give 1500.
  // It refers to locals of this call and updates last_push outside the lock, so pieces must arrive
  // one at a time and before download returns.
  const DownloadChunkCallback on_piece = [&](std::uint64_t piece_bytes,
                                             std::optional<std::uint64_t> total_bytes) {
    UpdaterSnapshot progress;
    {
      std::lock_guard guard(state_->lock);
      Inner& inner = state_->inner;
      if (!inner.download_progress) {
        inner.download_progress = DownloadProgress{piece_bytes, total_bytes};
      } else {
        inner.download_progress->downloaded_bytes =
            saturating_add(inner.download_progress->downloaded_bytes, piece_bytes);
        inner.download_progress->total_bytes = total_bytes;
      }
      progress = snapshot_of(current_version_, installation_method_, inner);
    }
    const auto now = monotonic_clock_();
    // With pieces at 50, 130, 200 and 260 ms, those at 130 and 260 are pushed; the one at 200
    // comes only 70 ms after the last push. Skipped pieces are still counted.
    if (now - last_push >= kProgressPushInterval) {
      last_push = now;
      push(app, progress);
    }
  };

  // Verified here, for every plug-in: bytes that fail the check are dropped as a failed
  // transfer, and only a VerifiedPackage reaches the state that the installation reads.
  std::optional<VerifiedPackage> package;
  // A failed transfer, a missing or wrong signature, an unusable key and an exception all leave
  // `package` empty and are recorded alike below.
  try {
    if (auto received = handle->download(on_piece)) {
      package = VerifiedPackage::verify(std::move(*received), handle->signature(),
                                        update_public_key_);
    }
  } catch (...) {
    // Counted as a failed transfer, like any other.
  }

  {
    std::lock_guard guard(state_->lock);
    Inner& inner = state_->inner;
    inner.download_progress.reset();
    if (package) {
      inner.phase = UpdaterPhase::Downloaded;
      inner.downloaded_package = std::make_shared<const VerifiedPackage>(std::move(*package));
    } else {
      // The handle stays, so the download can be asked for again.
      inner.phase = UpdaterPhase::Available;
      inner.error_code = std::string(kDownloadFailed);
    }
  }
  emit(app);
  return snapshot();
}

domain::contracts::Result<void> UpdaterService::install(UpdaterAppHandle& app) {
  if (installation_method_ != UpdateInstallationMethod::BuiltIn) {
    return std::unexpected(unsupported_platform_error());
  }
  // Asked before the lock is taken. A question that cannot be answered counts as "busy":
  // replacing the program under a running scan or export could lose the user's work.
  bool busy = true;
  try {
    // An empty probe counts as busy and is never called.
    busy = !has_active_long_running_tasks_ || has_active_long_running_tasks_();
  } catch (...) {
    busy = true;
  }
  if (busy) return std::unexpected(install_blocked_error());

  // Both are held locally so that the package bytes stay alive while the plug-in works without the
  // lock.
  std::unique_ptr<UpdateHandle> handle;
  std::shared_ptr<const VerifiedPackage> package;
  {
    std::lock_guard guard(state_->lock);
    Inner& inner = state_->inner;
    if (inner.phase != UpdaterPhase::Downloaded || !inner.pending_update) {
      return std::unexpected(no_pending_update_error());
    }
    handle = inner.pending_update->copy();
    if (!handle || !inner.downloaded_package) return std::unexpected(no_pending_update_error());
    package = inner.downloaded_package;  // a second reference, not a copy
    // From here a second install or a new check is refused, and a download request only gets the
    // current snapshot.
    inner.phase = UpdaterPhase::Installing;
    inner.error_code.reset();
  }
  emit(app);

  // Starts as a failure, so an exception from the plug-in needs no handling of its own.
  std::expected<void, UpdatePluginFailure> installed = std::unexpected(UpdatePluginFailure{});
  try {
    installed = handle->install(package->bytes());
  } catch (...) {
  }
  if (installed) {
    // The phase stays "installing" and no further event is pushed; should restart return, no new
    // step can begin.
    app.restart();
    return {};
  }

  {
    std::lock_guard guard(state_->lock);
    Inner& inner = state_->inner;
    // Package and handle stay, so the installation can be asked for again.
    inner.phase = UpdaterPhase::Downloaded;
    inner.error_code = std::string(kInstallFailed);
  }
  emit(app);
  // Unlike a failed download, this failure is returned to the caller as well as recorded in the
  // state.
  return std::unexpected(install_failed_error());
}

}  // namespace vellumry::infrastructure::updater

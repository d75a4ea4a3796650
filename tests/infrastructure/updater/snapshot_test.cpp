// The status records' JSON and the state rules of a fresh service and of begin_check.
#include <gtest/gtest.h>

#include "infrastructure/updater/updater_service.hpp"

namespace vellumry::infrastructure::updater {
namespace {

// Builds services at version 0.8.0 whose website lookup is a plain function, so these tests reach
// no network. They compare the exact JSON of snapshots, follow begin_check() and check() through
// the phases, and compare the fields of the error records. In the state tests a service starts
// idle, begin_check() claims it for one check, and check() runs the lookup and returns the
// resulting snapshot.
UpdaterService website_service(UpdaterService::WebsiteLookup lookup = {}) {
  UpdaterService::Options options;
  // An empty lookup is replaced by one that succeeds and finds no update.
  options.website_lookup = lookup ? std::move(lookup)
                                  : [](std::string) -> ReleaseFeedOutcome { return std::nullopt; };
  return UpdaterService([] { return false; }, "0.8.0", std::move(options));
}

// The whole text is compared, so a renamed, missing or reordered key fails. Fields without a value
// are written as null and not left out.
TEST(UpdaterSnapshotJson, FreshServiceWritesEveryKeyInOrder) {
  const UpdaterService service([] { return false; }, "0.8.0");
  EXPECT_EQ(to_json_text(service.snapshot()),
            R"({"current_version":"0.8.0","installation_method":"website","phase":"idle",)"
            R"("checked_at_ms":null,"up_to_date":false,"update":null,"download_progress":null,)"
            R"("error_code":null})");
}

TEST(UpdaterSnapshotJson, NestedRecordsWriteNullsAndAllKeys) {
  // Filled by hand to cover the writer, so the fields need not form a state that a service would
  // reach: here a download in progress stands beside an error code.
  UpdaterSnapshot snapshot;
  snapshot.current_version = "0.8.0";
  snapshot.installation_method = UpdateInstallationMethod::BuiltIn;
  snapshot.phase = UpdaterPhase::Downloading;
  snapshot.checked_at_ms = 1700000000123;
  snapshot.update = UpdateInfo{"v0.9.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The total is unknown here, and it must appear as null inside the nested record.
  snapshot.download_progress = DownloadProgress{42, std::nullopt};
  snapshot.error_code = "application.updater_download_failed";
  EXPECT_EQ(to_json_text(snapshot),
            R"({"current_version":"0.8.0","installation_method":"built_in","phase":"downloading",)"
            R"("checked_at_ms":1700000000123,"up_to_date":false,)"
            R"("update":{"version":"v0.9.0","notes":null,"notes_zh":null,"pub_date":null,"size":null},)"
            R"("download_progress":{"downloaded_bytes":42,"total_bytes":null},)"
            R"("error_code":"application.updater_download_failed"})");

  // Covers a quote that needs escaping, Chinese text that stays unescaped, and the largest 64-bit
  // unsigned value, which would lose digits if it passed through a double.
  const UpdateInfo full{"1.0.0", "n\"otes", "说明", "2026-01-02", 18446744073709551615ull};
  EXPECT_EQ(domain::contracts::to_json_text(full),
            R"({"version":"1.0.0","notes":"n\"otes","notes_zh":"说明","pub_date":"2026-01-02",)"
            R"("size":18446744073709551615})");
}

TEST(UpdaterSnapshotJson, PhaseAndMethodTexts) {
  // These texts are the ones used in the snapshot JSON, so changing one changes what its readers
  // see.
  const std::pair<UpdaterPhase, std::string_view> phases[] = {
      {UpdaterPhase::Idle, "idle"},           {UpdaterPhase::Checking, "checking"},
      {UpdaterPhase::Available, "available"}, {UpdaterPhase::Downloading, "downloading"},
      {UpdaterPhase::Downloaded, "downloaded"}, {UpdaterPhase::Installing, "installing"}};
  for (const auto& [phase, text] : phases) EXPECT_EQ(to_string(phase), text);
  EXPECT_EQ(to_string(UpdateInstallationMethod::BuiltIn), "built_in");
  EXPECT_EQ(to_string(UpdateInstallationMethod::Website), "website");
}

TEST(UpdaterBeginCheck, StartsFromIdleAndRefusesWhileChecking) {
  UpdaterService service = website_service();
  UpdaterService copy = service;  // copies share the state
  // Nothing here finishes the check, so the service stays in Checking for the rest of the test.
  EXPECT_TRUE(service.begin_check());
  EXPECT_EQ(copy.snapshot().phase, UpdaterPhase::Checking);
  // Refused through the copy as well, which shows that the claim lies in the shared state and not
  // in one object.
  EXPECT_FALSE(copy.begin_check());
  // The refused call must leave the running check as it was.
  EXPECT_EQ(service.snapshot().phase, UpdaterPhase::Checking);
}

TEST(UpdaterBeginCheck, FromAvailableClearsTheOutcomeButKeepsCheckedAt) {
  UpdaterService service = website_service([](std::string) -> ReleaseFeedOutcome {
    return UpdateInfo{"0.9.0", "notes", std::nullopt, std::nullopt, std::nullopt};
  });
  // An app handle that drops each event and reports success, since this test looks only at the
  // snapshots.
  struct NullApp : UpdaterAppHandle {
    bool emit_event(std::string_view, std::string_view) override { return true; }
  } app;
  const UpdaterSnapshot found = service.check(app);
  ASSERT_EQ(found.phase, UpdaterPhase::Available);
  ASSERT_TRUE(found.update);
  // Without this, the last comparison could pass with both times empty.
  ASSERT_TRUE(found.checked_at_ms);

  // Available is a valid starting point for a new check, just like Idle.
  EXPECT_TRUE(service.begin_check());
  const UpdaterSnapshot checking = service.snapshot();
  EXPECT_EQ(checking.phase, UpdaterPhase::Checking);
  EXPECT_FALSE(checking.update);
  EXPECT_FALSE(checking.error_code);
  EXPECT_FALSE(checking.up_to_date);
  // The time of the last finished check survives the start of a new one; only its result is
  // cleared.
  EXPECT_EQ(checking.checked_at_ms, found.checked_at_ms);
}

TEST(UpdaterErrors, FieldsOfTheFourErrors) {
  using domain::contracts::ErrorCategory;
  using domain::contracts::ErrorSeverity;
  struct Case {
    domain::contracts::StructuredError error;
    std::string_view code;
    ErrorCategory category;
    ErrorSeverity severity;
    // True for the two errors a later attempt may get past, a running scan or export and a failed
    // install; false for the other two.
    bool retryable;
    std::string_view message;
  };
  const Case cases[] = {
      {unsupported_platform_error(), "application.updater_unsupported_platform",
       ErrorCategory::Unsupported, ErrorSeverity::Warning, false,
       "This platform installs updates from the website"},
      {no_pending_update_error(), "application.updater_no_pending_update", ErrorCategory::Internal,
       ErrorSeverity::Error, false, "No update package is ready to install"},
      {install_blocked_error(), "application.updater_install_blocked", ErrorCategory::Internal,
       ErrorSeverity::Error, true, "A scan or export is still running"},
      {install_failed_error(), "application.updater_install_failed", ErrorCategory::Internal,
       ErrorSeverity::Error, true, "The update package could not be installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.component, "application");
    EXPECT_EQ(c.error.category, c.category);
    EXPECT_EQ(c.error.severity, c.severity);
    EXPECT_EQ(c.error.retryable, c.retryable);
    EXPECT_EQ(c.error.message, c.message);
    // The details must be a JSON object and not null, while the evidence stays unset.
    EXPECT_TRUE(c.error.details.is_object());
    EXPECT_FALSE(c.error.evidence);
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::updater

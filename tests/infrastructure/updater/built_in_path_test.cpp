// The built-in method: a check that finds an update downloads it at once, with throttled
// progress events; the package is installed through the plug-in and the application restarts.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "infrastructure/updater/fake_app.hpp"
#include "infrastructure/updater/minisign_signer.hpp"
#include "infrastructure/updater/updater_service.hpp"
#include "infrastructure/updater/updater_settings.hpp"

namespace vellumry::infrastructure::updater {
namespace {

using nlohmann::json;
using tests::updater::RecordingApp;
using tests::updater::ScriptedUpdater;
using tests::updater::UpdateScript;

// The update gateway's signing key, for tests: the service trusts it in place of the configured
// one, and the scripted plug-in's packages are signed with it unless a test says otherwise.
std::shared_ptr<const tests::updater::Signer> test_signer() {
  // One signer for the whole process: make_service() takes the public key from it and
  // signed_by_test_key() signs with it, so both sides must get the same object. A separately
  // constructed Signer serves below as a foreign key.
  static const auto signer = std::make_shared<const tests::updater::Signer>();
  return signer;
}

// The result is optional because UpdateScript::sign uses an empty value for an unsigned package;
// this function gives a signature for whatever bytes it receives.
std::optional<std::string> signed_by_test_key(const std::vector<std::uint8_t>& package) {
  return test_signer()->signature_file(package, true, "timestamp:1\tfile:vellumry.deb");
}

// The members are built in declaration order and `service` comes last, so the clock and busy flag
// its callbacks read already exist. Those callbacks and `app.plugin` hold `this`, so a fixture has
// to stay where it was constructed.
struct BuiltIn {
  std::shared_ptr<UpdateScript> script = [] {
    auto made = std::make_shared<UpdateScript>();
    made->sign = signed_by_test_key;
    return made;
  }();
  // A hand-driven clock: no time passes for the service unless a test assigns a new value, which
  // keeps the throttling of progress events deterministic.
  std::chrono::steady_clock::time_point now{};
  std::atomic<bool> busy = false;
  RecordingApp app;
  UpdaterService service;

  explicit BuiltIn(ScriptedUpdater::Answer answer = ScriptedUpdater::Answer::Update)
      : service(make_service()) {
    // Each request for the plug-in's updater gets a new ScriptedUpdater around the same script, so
    // the counters and switches in `script` hold across checks, downloads and installs.
    app.plugin = [this, answer]() -> std::expected<std::unique_ptr<PluginUpdater>, UpdatePluginFailure> {
      return std::make_unique<ScriptedUpdater>(answer, script);
    };
  }

  UpdaterService make_service() {
    UpdaterService::Options options;
    options.installation_method = UpdateInstallationMethod::BuiltIn;
    options.monotonic_clock = [this] { return now; };
    // Without this key the service would use the configured one and refuse the packages signed by
    // test_signer().
    options.update_public_key = tests::updater::base64(test_signer()->public_key_file());
    return UpdaterService([this] { return busy.load(); }, "0.8.0", std::move(options));
  }
};

TEST(BuiltInCheck, DownloadsAFoundUpdateWithinTheCheck) {
  BuiltIn b;
  b.script->raw = json::parse(R"({"notes_zh":"说明","pub_date":"2026-01-01","size":8})");
  const UpdaterSnapshot answer = b.service.check(b.app);
  EXPECT_EQ(answer.phase, UpdaterPhase::Downloaded);
  EXPECT_FALSE(answer.download_progress);
  EXPECT_FALSE(answer.error_code);
  ASSERT_TRUE(answer.update);
  // Version and notes come from the handle's own accessors, where the script's defaults apply; the
  // other three members come from the raw release JSON set above.
  EXPECT_EQ(*answer.update, (UpdateInfo{"0.9.0", "Faster search", "说明", "2026-01-01", 8}));
  EXPECT_EQ(b.app.phases(),
            (std::vector<std::string>{"checking", "available", "downloading", "downloaded"}));
  // Index 2 is the push made when the transfer starts, before a piece has arrived, so the total is
  // still null although the script later reports 8. The two pieces of 4 bytes push nothing further
  // because the clock stands still.
  const json downloading = b.app.events()[2];
  EXPECT_EQ(downloading.at("download_progress"), json::parse(R"({"downloaded_bytes":0,"total_bytes":null})"));
  EXPECT_EQ(downloading.at("error_code"), nullptr);
  EXPECT_EQ(b.script->downloads, 1);
}

TEST(BuiltInCheck, NoUpdateAndPluginFailures) {
  {
    // The plug-in reports "no update" as a successful result holding a null handle, which must be
    // kept apart from the error result in the next case.
    BuiltIn b(ScriptedUpdater::Answer::NoUpdate);
    const UpdaterSnapshot answer = b.service.check(b.app);
    EXPECT_EQ(answer.phase, UpdaterPhase::Idle);
    EXPECT_TRUE(answer.up_to_date);
  }
  {
    BuiltIn b(ScriptedUpdater::Answer::Failure);
    EXPECT_EQ(b.service.check(b.app).error_code, "application.updater_check_failed");
  }
  {
    BuiltIn b;
    b.app.plugin = nullptr;  // the plug-in's updater cannot be built
    const UpdaterSnapshot answer = b.service.check(b.app);
    EXPECT_EQ(answer.phase, UpdaterPhase::Idle);
    EXPECT_EQ(answer.error_code, "application.updater_check_failed");
  }
}

TEST(BuiltInDownload, ProgressIsThrottledTo120Milliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  BuiltIn b;
  b.script->pieces = {10, 20, 30, 40};
  b.script->total = std::nullopt;
  // Offsets from the download's start at which each piece arrives.
  const nanoseconds arrivals[] = {milliseconds(50), nanoseconds(119'999'999) + milliseconds(0),
                                  milliseconds(120), milliseconds(239)};
  const auto start = b.now;
  // The hook runs before the piece is handed over, so the service already sees the arrival time
  // when it counts the bytes. Times are set from `start`, not added up, so each offset stands by
  // itself.
  b.script->before_piece = [&](std::size_t index) { b.now = start + arrivals[index]; };
  b.service.check(b.app);

  std::vector<json> progress;
  for (const json& event : b.app.events()) {
    // The push at the start of the transfer also has the phase "downloading"; its count of 0 bytes
    // keeps it out of the list.
    if (event.at("phase") == "downloading" && event.at("download_progress").at("downloaded_bytes") != 0) {
      progress.push_back(event.at("download_progress"));
    }
  }
  // Only the piece at exactly 120 ms pushes: 50 ms and 119.999999 ms are too early, and 239 ms
  // is too soon after the push at 120 ms.
  ASSERT_EQ(progress.size(), 1u);
  // Pieces that push no event still count: 10 + 20 + 30 = 60 at 120 ms. The last 40 bytes bring no
  // progress event of their own, and the "downloaded" event closes the transfer.
  EXPECT_EQ(progress[0], json::parse(R"({"downloaded_bytes":60,"total_bytes":null})"));
  EXPECT_EQ(b.app.phases().back(), "downloaded");
}

TEST(BuiltInDownload, AFailedTransferIsRecordedNotReturned) {
  BuiltIn b;
  // The scripted handle delivers all its pieces and only then reports the failure, so the service
  // has progress to clear when the error arrives.
  b.script->download_fails = true;
  const UpdaterSnapshot answer = b.service.check(b.app);
  EXPECT_EQ(answer.phase, UpdaterPhase::Available);
  EXPECT_EQ(answer.error_code, "application.updater_download_failed");
  EXPECT_FALSE(answer.download_progress);
  ASSERT_TRUE(answer.update);

  // The handle stays: the next request starts again from 0 and can succeed.
  b.script->download_fails = false;
  const auto again = b.service.download(b.app);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, UpdaterPhase::Downloaded);
  EXPECT_FALSE(again->error_code);
  const auto events = b.app.events();
  // With the clock standing still, the retry pushes just two events, "downloading" and
  // "downloaded", so the second from the end is its start. The error of the first attempt must be
  // gone by then.
  const json& restarted = events[events.size() - 2];
  EXPECT_EQ(restarted.at("phase"), "downloading");
  EXPECT_EQ(restarted.at("download_progress").at("downloaded_bytes"), 0);
  EXPECT_EQ(restarted.at("error_code"), nullptr);
}

TEST(BuiltInDownload, OnlyAPackageWhoseSignatureVerifiesIsKept) {
  struct Case {
    const char* name;
    std::function<void(UpdateScript&)> arrange;
    bool kept;
  };
  // Declared before `cases` because the lambdas there keep a reference to it and call it during
  // the check.
  const tests::updater::Signer stranger;
  // Tampering flips the lowest bit of the last byte after the signature was made. With the default
  // pieces the package is 0,0,0,0,1,1,1,1 and arrives ending in 0, while the signature still
  // covers the ending 1.
  const Case cases[] = {
      {"signed by the update key", [](UpdateScript&) {}, true},
      {"tampered after signing", [](UpdateScript& s) { s.tamper = true; }, false},
      {"unsigned", [](UpdateScript& s) { s.sign = nullptr; }, false},
      {"signed by another key",
       [&stranger](UpdateScript& s) {
         s.sign = [&stranger](const std::vector<std::uint8_t>& package) {
           return std::optional<std::string>(stranger.signature_file(package, true, "t"));
         };
       },
       false},
      {"signature that is no signature",
       [](UpdateScript& s) {
         s.sign = [](const std::vector<std::uint8_t>&) { return std::optional<std::string>("x"); };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltIn b;
    // The script must be arranged before the check, since under the built-in method the check
    // itself fetches and verifies the package.
    c.arrange(*b.script);
    const UpdaterSnapshot answer = b.service.check(b.app);
    // An install is attempted in every case, so a refused package is shown to be out of reach and
    // not merely reported as an error.
    const auto installed = b.service.install(b.app);
    if (c.kept) {
      EXPECT_EQ(answer.phase, UpdaterPhase::Downloaded);
      EXPECT_FALSE(answer.error_code);
      ASSERT_TRUE(installed);
      // package() builds the bytes afresh from `pieces`, so equality shows that the installer
      // received exactly what was signed.
      EXPECT_EQ(b.script->installed_bytes, b.script->package());
      EXPECT_EQ(b.app.restarts, 1);
    } else {
      // Dropped like a failed transfer; the installation never sees the bytes.
      EXPECT_EQ(answer.phase, UpdaterPhase::Available);
      EXPECT_EQ(answer.error_code, "application.updater_download_failed");
      ASSERT_FALSE(installed);
      // The update is still known in the phase "available", yet without a kept package the install
      // is refused as if nothing were pending.
      EXPECT_EQ(installed.error().code, "application.updater_no_pending_update");
      EXPECT_EQ(b.script->installs, 0);
      EXPECT_EQ(b.app.restarts, 0);
    }
  }
}

TEST(BuiltInDownload, TheConfiguredUpdateKeyIsTheDefault) {
  // If the configured key did not parse, the refusal below could come from the broken key instead
  // of the foreign signature.
  ASSERT_TRUE(parse_minisign_public_key_base64(kUpdatePublicKey));
  // A service left with the configured key refuses a package signed by any other key.
  BuiltIn b;
  UpdaterService::Options options;
  options.installation_method = UpdateInstallationMethod::BuiltIn;
  // This service replaces only `b.service`: it runs against the fixture's app and script, whose
  // packages carry the test key's signature, and its options name no public key.
  UpdaterService configured([] { return false; }, "0.8.0", std::move(options));
  const UpdaterSnapshot answer = configured.check(b.app);
  EXPECT_EQ(answer.phase, UpdaterPhase::Available);
  EXPECT_EQ(answer.error_code, "application.updater_download_failed");
  // One download shows that the refusal came after the transfer and not from a check that never
  // fetched the package.
  EXPECT_EQ(b.script->downloads, 1);
}

TEST(BuiltInDownload, RefusalsByPhase) {
  BuiltIn b;
  // Nothing has been checked yet, so there is no handle to download from.
  const auto idle = b.service.download(b.app);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().code, "application.updater_no_pending_update");

  b.service.check(b.app);  // now "downloaded"
  // The event count is taken after the successful check; comparing against it shows that the
  // refusals below push no event.
  const std::size_t pushed = b.app.events().size();
  const auto downloaded = b.service.download(b.app);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), no_pending_update_error());
  EXPECT_EQ(b.app.events().size(), pushed);

  // A check is refused while a package waits; the package stays.
  const UpdaterSnapshot refused = b.service.check(b.app);
  EXPECT_EQ(refused.phase, UpdaterPhase::Downloaded);
  EXPECT_EQ(b.app.events().size(), pushed);
  EXPECT_TRUE(b.service.install(b.app));
  EXPECT_EQ(b.script->installed_bytes.size(), 8u);
}

TEST(BuiltInDownload, ARequestDuringATransferAnswersTheCurrentProgress) {
  BuiltIn b;
  std::latch first_piece(1);
  std::promise<void> go_on;
  // A shared future, because the hook is stored in a std::function and must be copyable, which a
  // plain std::future is not.
  auto resume = go_on.get_future().share();
  // The hook for index 1 runs after piece 0 was delivered and before piece 1, so the transfer
  // pauses with 4 of 8 bytes counted. The latch tells the test that this point is reached, and the
  // promise lets the transfer go on.
  b.script->before_piece = [&, resume](std::size_t index) {
    if (index == 1) {
      first_piece.count_down();
      resume.wait();
    }
  };
  std::thread check([&] { b.service.check(b.app); });
  first_piece.wait();
  const std::size_t pushed = b.app.events().size();
  const auto during = b.service.download(b.app);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->phase, UpdaterPhase::Downloading);
  // The answer is fresher than the events: the throttle pushed nothing for the first 4 bytes, but
  // the current state already holds them.
  EXPECT_EQ(during->download_progress, (DownloadProgress{4, 8}));
  EXPECT_EQ(b.app.events().size(), pushed);
  // Neither an install nor a check can start during the transfer.
  EXPECT_EQ(b.service.install(b.app).error().code, "application.updater_no_pending_update");
  EXPECT_EQ(b.service.check(b.app).phase, UpdaterPhase::Downloading);
  // The transfer thread waits on this promise, so it must be fulfilled before join() or both
  // threads would wait forever.
  go_on.set_value();
  check.join();
  EXPECT_EQ(b.script->downloads, 1);
}

TEST(BuiltInInstall, BlockedWhileLongTasksRunInAnyPhase) {
  BuiltIn b;
  b.busy = true;
  // No update has been found yet, but the answer is "blocked" and not "no pending update": the
  // busy question comes before the look at the phase.
  EXPECT_EQ(b.service.install(b.app).error(), install_blocked_error());
  b.service.check(b.app);
  const std::size_t pushed = b.app.events().size();
  EXPECT_EQ(b.service.install(b.app).error(), install_blocked_error());
  EXPECT_EQ(b.app.events().size(), pushed);
  EXPECT_EQ(b.service.snapshot().phase, UpdaterPhase::Downloaded);
  EXPECT_EQ(b.script->installs, 0);
}

TEST(BuiltInInstall, AQuestionThatFailsCountsAsBusy) {
  UpdaterService::Options options;
  options.installation_method = UpdateInstallationMethod::BuiltIn;
  RecordingApp app;
  // The exception must not leave install(); when the service cannot learn whether tasks run, it
  // refuses.
  UpdaterService throwing([]() -> bool { throw std::runtime_error("store gone"); }, "0.8.0", options);
  EXPECT_EQ(throwing.install(app).error(), install_blocked_error());
  // An empty callback is treated the same way as one that throws.
  UpdaterService missing(nullptr, "0.8.0", options);
  EXPECT_EQ(missing.install(app).error(), install_blocked_error());
}

TEST(BuiltInInstall, FailureReturnsToDownloadedAndCanBeRetried) {
  BuiltIn b;
  b.service.check(b.app);
  b.script->install_fails = true;
  const std::size_t before = b.app.events().size();
  const auto failed = b.service.install(b.app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), install_failed_error());
  const auto phases = b.app.phases();
  // Only the events after `before` belong to the install, so the phases of the preceding check are
  // cut off.
  EXPECT_EQ(std::vector<std::string>(phases.begin() + before, phases.end()),
            (std::vector<std::string>{"installing", "downloaded"}));
  EXPECT_EQ(b.app.events().back().at("error_code"), "application.updater_install_failed");
  EXPECT_EQ(b.app.restarts, 0);

  b.script->install_fails = false;
  // The scripted handle records the bytes before it fails, so these are what the failed attempt
  // received. The retry must pass the same package without another download.
  std::vector<std::uint8_t> first_bytes = b.script->installed_bytes;
  EXPECT_TRUE(b.service.install(b.app));
  EXPECT_EQ(b.script->installed_bytes, first_bytes);
  EXPECT_EQ(b.app.restarts, 1);
  // A successful install pushes no closing event: "installing" stays the last one and the restart
  // follows.
  EXPECT_EQ(b.app.events().back().at("phase"), "installing");
  EXPECT_EQ(b.app.events().back().at("error_code"), nullptr);
}

TEST(UpdateInfoFromHandle, TakesRawMembersOnlyOfTheirType) {
  struct Case {
    std::string raw;
    std::optional<std::string> notes_zh;
    std::optional<std::string> pub_date;
    std::optional<std::uint64_t> size;
  };
  // An empty date, a size of 0 and the largest 64-bit value are kept as values. A member of the
  // wrong type, or a release that is not an object, leaves the fields empty without an exception.
  const Case cases[] = {
      {R"({"notes_zh":"说明","pub_date":"","size":0})", "说明", "", 0},
      {R"({"size":18446744073709551615})", {}, {}, 18446744073709551615ull},
      {R"({"size":1.5})", {}, {}, {}},
      {R"({"size":-1})", {}, {}, {}},
      {R"({"size":"12"})", {}, {}, {}},
      {R"({"notes_zh":5,"pub_date":null})", {}, {}, {}},
      {R"(["notes_zh","x"])", {}, {}, {}},
      {R"("text")", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto script = std::make_shared<UpdateScript>();
    script->raw = json::parse(c.raw);
    // Cleared because the script's default notes would otherwise appear in each expected value.
    script->notes = std::nullopt;
    const UpdateInfo info = update_info(tests::updater::ScriptedHandle(script));
    EXPECT_EQ(info, (UpdateInfo{"0.9.0", std::nullopt, c.notes_zh, c.pub_date, c.size}));
  }
  auto signed_size = std::make_shared<UpdateScript>();
  // The JSON library stores a parsed non-negative number as unsigned, but one built from
  // std::int64_t as signed. The size has to be read from both forms.
  signed_size->raw = json::object({{"size", static_cast<std::int64_t>(7)}});
  EXPECT_EQ(update_info(tests::updater::ScriptedHandle(signed_size)).size, 7u);
}

}  // namespace
}  // namespace vellumry::infrastructure::updater

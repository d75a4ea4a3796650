// The update check under the website method: its two events, the recorded outcome, refusals,
// the check time, and the start-up check thread.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "infrastructure/updater/fake_app.hpp"
#include "infrastructure/updater/local_http_server.hpp"
#include "infrastructure/updater/startup_check.hpp"
#include "infrastructure/updater/updater_service.hpp"

namespace vellumry::infrastructure::updater {
namespace {

using nlohmann::json;
using tests::updater::LocalHttpServer;
using tests::updater::RecordingApp;

// Options are left at their default method, which is the website one. Tests that do not care about
// the value of the check time leave `clock` empty.
UpdaterService service_with(UpdaterService::WebsiteLookup lookup,
                            UpdaterService::WallClock clock = {}) {
  UpdaterService::Options options;
  options.website_lookup = std::move(lookup);
  options.wall_clock = std::move(clock);
  return UpdaterService([] { return false; }, "0.8.0", std::move(options));
}

// The outcome is captured by value and the version argument ignored, so each lookup gives the same
// answer however often it is called.
UpdaterService::WebsiteLookup answering(ReleaseFeedOutcome outcome) {
  return [outcome](std::string) { return outcome; };
}

TEST(UpdateCheck, OutcomesAsEventsAndAnswer) {
  // The leading "v" is part of the test: the version has to reach the event exactly as the lookup
  // gave it.
  const UpdateInfo release{"v0.9.0", "Notes", std::nullopt, "2026-03-01", std::nullopt};
  struct Case {
    std::string name;
    ReleaseFeedOutcome outcome;
    std::string phase;
    bool up_to_date;
    json update;
    json error_code;
  };
  const Case cases[] = {
      {"no update", std::nullopt, "idle", true, nullptr, nullptr},
      {"failure", std::unexpected(ReleaseFeedFailure{}), "idle", false, nullptr,
       "application.updater_check_failed"},
      {"newer", release, "available", false,
       json::parse(R"({"version":"v0.9.0","notes":"Notes","notes_zh":null,"pub_date":"2026-03-01","size":null})"),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    // A fixed time with a millisecond part that is not zero, so rounding to whole seconds would
    // show up in the event.
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    UpdaterService service = service_with(answering(c.outcome), [at] { return at; });
    const UpdaterSnapshot answer = service.check(app);

    const auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& name : app.event_names()) EXPECT_EQ(name, "updater://status");
    EXPECT_EQ(events[0].at("phase"), "checking");
    EXPECT_EQ(events[0].at("update"), nullptr);
    // The first push carries no check time; it is published together with the outcome in the
    // second push.
    EXPECT_EQ(events[0].at("checked_at_ms"), nullptr);
    EXPECT_EQ(events[1].at("phase"), c.phase);
    EXPECT_EQ(events[1].at("up_to_date"), c.up_to_date);
    EXPECT_EQ(events[1].at("update"), c.update);
    EXPECT_EQ(events[1].at("error_code"), c.error_code);
    EXPECT_EQ(events[1].at("download_progress"), nullptr);
    // The time is recorded for a failed check as well as for a successful one.
    EXPECT_EQ(events[1].at("checked_at_ms"), 1700000000123u);
    // Nothing changed between the second push and the answer.
    EXPECT_EQ(json::parse(to_json_text(answer)), events[1]);
  }
}

TEST(UpdateCheck, AgainstTheFeedOnLoopback) {
  LocalHttpServer server([](LocalHttpServer::Connection& connection) {
    connection.send(LocalHttpServer::response(200, "OK", R"({"version":"0.9.0","notes_zh":"新版"})"));
  });
  ReleaseFeedRequest request;
  request.origin = server.origin();
  RecordingApp app;
  // The lookup is the real feed client, bound to a request whose origin points at the local
  // server. The service passes in its own version, 0.8.0, which the served 0.9.0 exceeds.
  UpdaterService service = service_with(
      [request](std::string version) { return discover_website_update(version, request); });
  const UpdaterSnapshot answer = service.check(app);
  EXPECT_EQ(answer.phase, UpdaterPhase::Available);
  ASSERT_TRUE(answer.update);
  EXPECT_EQ(answer.update->version, "0.9.0");
  EXPECT_EQ(answer.update->notes_zh, "新版");
  // No download starts under the website method.
  EXPECT_EQ(app.phases(), (std::vector<std::string>{"checking", "available"}));
}

TEST(UpdateCheck, ASecondCheckWhileOneRunsAnswersCheckingAndPushesNothing) {
  std::latch lookup_entered(1);
  std::promise<void> release_lookup;
  auto released = release_lookup.get_future().share();
  RecordingApp app;
  // The lookup reports that it was entered and then blocks, which holds the service in the phase
  // "checking" for as long as the test needs.
  UpdaterService service = service_with([&, released](std::string) -> ReleaseFeedOutcome {
    lookup_entered.count_down();
    released.wait();
    return std::nullopt;
  });
  std::thread running([&] { service.check(app); });
  lookup_entered.wait();

  // A separate application handle, so that an event pushed by the refused check could not be
  // mistaken for one of the running check.
  RecordingApp second_app;
  // Copies of a service share one state: the check started through `service` makes the copy
  // refuse.
  UpdaterService copy = service;
  const UpdaterSnapshot refused = copy.check(second_app);
  EXPECT_EQ(refused.phase, UpdaterPhase::Checking);
  EXPECT_FALSE(refused.checked_at_ms);
  EXPECT_TRUE(second_app.events().empty());

  // The running check is blocked in its lookup, so it has to be released before join().
  release_lookup.set_value();
  running.join();
  EXPECT_EQ(app.phases(), (std::vector<std::string>{"checking", "idle"}));
  EXPECT_TRUE(service.snapshot().up_to_date);
}

TEST(UpdateCheck, CheckTimeIsReadBeforeTheLookup) {
  using namespace std::chrono;
  auto now = system_clock::time_point(milliseconds(5000));
  RecordingApp app;
  UpdaterService service = service_with(
      [&](std::string) -> ReleaseFeedOutcome {
        // The clock moves from 5000 to 25000 ms during the lookup; the answer still says 5000, so
        // the time was taken before.
        now += seconds(20);  // a slow lookup
        return std::nullopt;
      },
      [&] { return now; });
  EXPECT_EQ(service.check(app).checked_at_ms, 5000u);

  // One day before the epoch is -86400000 ms. The result is unsigned, so a negative time has to
  // become 0 and must not wrap to a huge number.
  now = system_clock::time_point(-milliseconds(86400000));  // a clock set before 1970
  EXPECT_EQ(service.check(app).checked_at_ms, 0u);
}

TEST(UpdateCheck, ALookupThatThrowsIsAFailedCheck) {
  // The second lookup throws an int, which a handler for std::exception alone would let through.
  const UpdaterService::WebsiteLookup lookups[] = {
      [](std::string) -> ReleaseFeedOutcome { throw std::runtime_error("pool died"); },
      [](std::string) -> ReleaseFeedOutcome { throw 42; },  // not a std::exception
  };
  for (const auto& lookup : lookups) {
    RecordingApp app;
    UpdaterService service = service_with(lookup);
    const UpdaterSnapshot answer = service.check(app);
    EXPECT_EQ(answer.phase, UpdaterPhase::Idle);
    EXPECT_EQ(answer.error_code, "application.updater_check_failed");
  }
}

TEST(UpdateCheck, FailingPushesChangeNeitherStateNorAnswer) {
  for (const bool throws : {false, true}) {
    RecordingApp app;
    // The two modes are tried one at a time: emit_event() returns false in the first and throws in
    // the second.
    app.fail_push = !throws;
    app.throw_on_push = throws;
    UpdaterService service = service_with(answering(std::nullopt));
    const UpdaterSnapshot answer = service.check(app);
    // RecordingApp stores an event before it fails or throws, so a count of 2 shows that the
    // service still tried the second push after the first had failed.
    EXPECT_EQ(app.events().size(), 2u);
    EXPECT_EQ(answer.phase, UpdaterPhase::Idle);
    EXPECT_TRUE(answer.up_to_date);
    EXPECT_EQ(service.snapshot(), answer);
  }
}

TEST(UpdateCheck, DownloadAndInstallRefuseUnderTheWebsiteMethod) {
  RecordingApp app;
  // Built without options on purpose, to check that the website method is the default.
  UpdaterService service([] { return false; }, "0.8.0");
  EXPECT_EQ(service.installation_method(), UpdateInstallationMethod::Website);
  const auto download = service.download(app);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), unsupported_platform_error());
  const auto install = service.install(app);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), unsupported_platform_error());
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(service.snapshot().phase, UpdaterPhase::Idle);
}

TEST(StartupCheck, RunsOneCheckAfterItsDelay) {
  auto app = std::make_shared<RecordingApp>();
  // Atomic because the lookup runs on the start-up thread while the test reads the count.
  std::atomic<int> lookups = 0;
  UpdaterService service = service_with([&](std::string) -> ReleaseFeedOutcome {
    ++lookups;
    return std::nullopt;
  });
  ASSERT_TRUE(start_startup_check_thread(service, app, std::chrono::milliseconds(10)));
  // Waits for both pushes, "checking" and the outcome, because the check runs on another thread;
  // the wait gives up after 10 seconds.
  ASSERT_TRUE(app->wait_for_events(2));
  EXPECT_EQ(app->phases(), (std::vector<std::string>{"checking", "idle"}));
  EXPECT_EQ(lookups.load(), 1);
}

TEST(StartupCheck, ChangesNothingWhileTheUsersCheckRuns) {
  std::latch lookup_entered(1);
  std::promise<void> release_lookup;
  auto released = release_lookup.get_future().share();
  std::atomic<int> lookups = 0;
  RecordingApp user_app;
  UpdaterService service = service_with([&, released](std::string) -> ReleaseFeedOutcome {
    ++lookups;
    lookup_entered.count_down();
    released.wait();
    return std::nullopt;
  });
  std::thread user_check([&] { service.check(user_app); });
  // The user's check must be inside its lookup before the start-up thread begins, otherwise the
  // start-up check could win and run itself.
  lookup_entered.wait();

  // The start-up thread's check is refused; it ends without pushing. Its end is observed by
  // the last reference to its application handle going away.
  auto startup_app = std::make_shared<RecordingApp>();
  // A weak reference does not keep the handle alive, and the test moves its own shared one away
  // below, so expiry means that the start-up thread has let go.
  std::weak_ptr<RecordingApp> watch = startup_app;
  ASSERT_TRUE(start_startup_check_thread(service, std::move(startup_app), std::chrono::nanoseconds(0)));
  // The deadline turns a start-up thread that never ends into a failed expectation instead of an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(watch.expired());
  // Released only after the start-up thread's end was awaited, so the user's check was running
  // during that whole time.
  release_lookup.set_value();
  user_check.join();
  // A single lookup in total: the refused start-up check never reached the feed.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(user_app.phases(), (std::vector<std::string>{"checking", "idle"}));
}

}  // namespace
}  // namespace vellumry::infrastructure::updater

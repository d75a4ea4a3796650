// A command surface over a real store in a temporary folder: the fixture's small agent stores,
// the application facade (scan threads held until the test runs them), an updater whose release
// feed is a stand-in, a recording browser and application handle, the runtime and the
// dispatcher. `call` sends one command and waits for its answer, parsed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/agent_store_fixture.hpp"
#include "application/core_application.hpp"
#include "commands/dispatcher.hpp"
#include "infrastructure/desktop_session/browser.hpp"
#include "infrastructure/updater/updater_service.hpp"

namespace vellumry::commands::testing {

namespace application = vellumry::application;
namespace contracts = domain::contracts;
namespace updater = infrastructure::updater;
using application::testing::AgentStore;
using application::testing::OpenedStore;
using json = nlohmann::json;

// Keeps started scan and probe bodies until the test runs them.
struct HeldThreads {
  // Guards `pending`: the returned starter may append from whichever thread starts the work, while
  // the test empties the list in `run_all`.
  std::mutex mutex;
  std::vector<std::function<void()>> pending;
  // The returned function captures `this`, so this object must outlive whatever holds the starter.
  // It reports success without starting anything: the caller goes on as if a thread were running,
  // although the body sits in `pending` until `run_all`.
  application::ThreadStarter starter() {
    return [this](const std::string&, std::function<void()> work) -> contracts::Result<void> {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(work));
      return {};
    };
  }
  // Runs the bodies held at the time of the call, in the order they were started. A body that
  // starts more work only adds to `pending`, so that work waits for another `run_all`.
  void run_all() {
    std::vector<std::function<void()>> work;
    {
      // The lock covers only the hand-over. Were it still held while the bodies run, a body that
      // calls the starter would wait for the mutex while this thread waits in `join`, and neither
      // would go on.
      std::lock_guard lock(mutex);
      work = std::move(pending);
      // A moved-from vector is valid but its content is unspecified; the clear makes sure that no
      // body can run twice.
      pending.clear();
    }
    // Each body gets a thread of its own, as it would outside the tests, but the join comes before
    // the next one begins, so bodies never overlap. An exception that leaves a body ends the whole
    // process.
    for (auto& body : work) std::thread(std::move(body)).join();
  }
};

// Sign-in opens the browser on a pool thread: `opened` is written under the lock and its size is
// published through `opened_count`, so a test waits on the count before it reads the list.
struct RecordingBrowser final : infrastructure::desktop_session::BrowserOpener {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::atomic<std::size_t> opened_count{0};
  // A plain flag read without the lock, so set it before the command that should meet the failure
  // is sent.
  bool fail = false;
  contracts::Result<void> open(std::string_view address) override {
    // A refused open leaves both `opened` and `opened_count` as they were, so the count tells
    // successful opens only.
    if (fail) {
      return std::unexpected(contracts::StructuredError(
          "application.desktop_session_browser_open_failed", "application",
          contracts::ErrorCategory::Io, "The system browser could not be opened", true));
    }
    std::lock_guard lock(mutex);
    opened.emplace_back(address);
    // The count is stored after the append, so a reader that sees 1 can rely on the first address
    // being in the list.
    opened_count.store(opened.size());
    return {};
  }
};

// The shell's write scope as the exports meet it: one admitted path; the files written are kept.
struct RecordingFileWriter final : ChosenFileWriter {
  // Compared as plain text: with "/chosen/out" admitted, "/chosen/out/" is refused although it may
  // name the same place.
  std::string admitted = "/chosen/out";
  // Mutable, like `written`, because the interface declares `write` const and the recording has to
  // happen inside it.
  mutable std::mutex mutex;
  mutable std::map<std::string, std::vector<std::uint8_t>> written;
  std::expected<void, std::string> write(const std::string& path,
                                         std::span<const std::uint8_t> bytes) const override {
    if (path != admitted) return std::unexpected("path not allowed: " + path);
    std::lock_guard lock(mutex);
    // The span does not own its bytes, so they are copied. A second write to the same path
    // replaces the first content instead of adding to it.
    written[path].assign(bytes.begin(), bytes.end());
    return {};
  }
  // The folders picked in the folder dialog, and those that hold protected files.
  std::set<std::string> admitted_folders;
  // Looked at before `admitted_folders`: a folder named in both sets is answered as protected.
  std::set<std::string> protected_folders;
  // What an admitted folder's name leads to is held when it is admitted, as the shell holds it
  // since the pick; a test may change the folders right after (`after_admit`).
  std::function<void()> after_admit;
  // Counts refused attempts too, since it rises before either set is looked at.
  mutable std::atomic<int> admit_calls{0};
  std::expected<contracts::HeldFolder, contracts::StructuredError> admit_output_folder(
      const std::string& folder) const override {
    ++admit_calls;
    if (protected_folders.contains(folder)) {
      return std::unexpected(contracts::StructuredError("application.export_target_protected", "application",
                                                        contracts::ErrorCategory::Permission, "protected", false));
    }
    if (!admitted_folders.contains(folder)) {
      return std::unexpected(contracts::StructuredError("application.batch_export_directory_not_chosen",
                                                        "application", contracts::ErrorCategory::Permission,
                                                        "not chosen", false));
    }
    // Opening can fail for an admitted name, for instance when the folder was deleted. That
    // answers the same code as a folder that was never chosen; only the message, "gone", tells the
    // two apart.
    auto held = contracts::HeldFolder::open(folder);
    if (!held) {
      return std::unexpected(contracts::StructuredError("application.batch_export_directory_not_chosen",
                                                        "application", contracts::ErrorCategory::Permission,
                                                        "gone", false));
    }
    // Runs once the folder is held and before the caller receives it. A test that renames or
    // replaces the folder here therefore changes what the name leads to, while the returned value
    // still stands for the folder opened above. Refusals do not reach the hook.
    if (after_admit) after_admit();
    return *held;
  }
  // Held folders that count as moved into a protected folder.
  mutable std::mutex protected_held_mutex;
  // Holds identities, not names, so a folder is recognised even after its path has changed. Access
  // it under `protected_held_mutex`, as the check does.
  std::vector<contracts::FolderIdentity> protected_held;
  // The second check, made on a folder already held. It knows nothing of the two name sets: a
  // folder passes unless its identity was put into `protected_held`.
  std::expected<void, contracts::StructuredError> check_output_folder(const contracts::HeldFolder& folder) const override {
    std::lock_guard lock(protected_held_mutex);
    if (std::ranges::find(protected_held, folder.identity()) != protected_held.end()) {
      return std::unexpected(contracts::StructuredError("application.export_target_protected", "application",
                                                        contracts::ErrorCategory::Permission, "protected", false));
    }
    return {};
  }
};

// Records the names of emitted events in order and drops their payloads; every emit reports
// success. Take the mutex before reading `events` while commands may still be running.
struct RecordingApp final : updater::UpdaterAppHandle {
  std::mutex mutex;
  std::vector<std::string> events;
  bool emit_event(std::string_view event_name, std::string_view) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event_name);
    return true;
  }
};

// Repositories that throw from their reads while armed: the way a task "dies" in these tests.
struct Tripwire {
  // Atomic because the test arms and disarms it while pool threads may be reading it. It stays
  // armed after a throw, so each checked read fails until the test clears it.
  std::atomic<bool> armed{false};
  // Run by each search of the search box's kind before it reaches the store; set before the
  // calls it should meet.
  std::function<void()> before_search;
  // Throws instead of returning an error result, so the failure takes the path of an unexpected
  // exception through the caller and not that of an ordinary storage error.
  void check() const {
    if (armed) throw std::runtime_error("tripwire");
  }
};

// Forwards everything to the real repository, but `get_session` and `get_stored_location` consult
// the wire first. The writes and the remaining reads work even while it is armed, so a new test
// must make sure its command passes through one of those two.
class TrippingSessions final : public application::repository::SessionRepository {
 public:
  TrippingSessions(std::shared_ptr<application::repository::SessionRepository> inner,
                   std::shared_ptr<Tripwire> wire)
      : inner_(std::move(inner)), wire_(std::move(wire)) {}
  contracts::Result<void> replace_source_catalog(
      const application::repository::SourceLocation& location,
      std::span<const contracts::SourceArtifact> artifacts,
      std::span<const contracts::Session> sessions,
      std::span<const std::string> unread_paths) override {
    return inner_->replace_source_catalog(location, artifacts, sessions, unread_paths);
  }
  contracts::Result<void> save_source_location(
      const application::repository::SourceLocation& location) override {
    return inner_->save_source_location(location);
  }
  contracts::Result<void> save_source_artifact(const contracts::SourceArtifact& artifact) override {
    return inner_->save_source_artifact(artifact);
  }
  contracts::Result<void> save_session(const contracts::Session& session) override {
    return inner_->save_session(session);
  }
  contracts::Result<std::optional<contracts::Session>> get_session(
      const contracts::SessionId& id) override {
    wire_->check();
    return inner_->get_session(id);
  }
  contracts::Result<application::repository::StoredLocation> get_stored_location(
      const contracts::SourceLocationId& location) override {
    wire_->check();
    return inner_->get_stored_location(location);
  }
  contracts::Result<std::vector<application::repository::CatalogPreview>> get_catalog_previews(
      const contracts::SourceLocationId& location) override {
    // Not wired: previews can be read while the other lookups throw.
    return inner_->get_catalog_previews(location);
  }
  contracts::Result<void> save_catalog_previews(
      const contracts::SourceLocationId& location,
      std::span<const application::repository::CatalogPreview> changed,
      std::span<const std::string> forgotten) override {
    return inner_->save_catalog_previews(location, changed, forgotten);
  }
  contracts::Result<std::optional<application::repository::SourceLocation>> get_source_location(
      const contracts::SourceLocationId& id) override {
    return inner_->get_source_location(id);
  }
  contracts::Result<std::optional<contracts::SourceArtifact>> get_source_artifact(
      const contracts::SourceArtifactId& id) override {
    return inner_->get_source_artifact(id);
  }

 private:
  std::shared_ptr<application::repository::SessionRepository> inner_;
  std::shared_ptr<Tripwire> wire_;
};

// Both searches, `stored_hit` and `session_segments` consult the wire; the index upkeep (revision
// lookup, replacing, retaking and removing) passes straight through, so an armed wire breaks
// reading the index but not changing it.
class TrippingSearch final : public application::repository::SearchRepository {
 public:
  TrippingSearch(std::shared_ptr<application::repository::SearchRepository> inner,
                 std::shared_ptr<Tripwire> wire)
      : inner_(std::move(inner)), wire_(std::move(wire)) {}
  contracts::Result<std::optional<std::string>> indexed_revision(
      const contracts::SessionId& id) override {
    return inner_->indexed_revision(id);
  }
  using application::repository::SearchRepository::replace_session_segments;
  // Overriding one overload hides the base class's others of the same name; the using declaration
  // above keeps them callable on this type.
  contracts::Result<void> replace_session_segments(
      const contracts::Session& session, std::string_view revision,
      application::search::SegmentSource& segments, std::string_view digest) override {
    return inner_->replace_session_segments(session, revision, segments, digest);
  }
  contracts::Result<bool> retake_indexed_revision(const contracts::SessionId& id, std::string_view revision,
                                                  std::string_view digest) override {
    return inner_->retake_indexed_revision(id, revision, digest);
  }
  contracts::Result<void> remove_session_segments(const contracts::SessionId& id) override {
    return inner_->remove_session_segments(id);
  }
  // This overload has no `before_search` step, so a test that hooks searches must go through the
  // one that takes `abandoned`.
  contracts::Result<application::session_library::Page<application::search::SearchHit>> search(
      const application::search::SearchQuery& query) override {
    wire_->check();
    return inner_->search(query);
  }
  contracts::Result<application::session_library::Page<application::search::SearchHit>> search(
      const application::search::SearchQuery& query, const std::function<bool()>& abandoned) override {
    wire_->check();
    // The wire comes first, so an armed one throws before the hook runs. The hook runs on the
    // searching thread, and blocking in it holds that search before it touches the store. The test
    // for emptiness is needed because calling an empty `std::function` throws.
    if (wire_->before_search) wire_->before_search();
    return inner_->search(query, abandoned);
  }
  contracts::Result<std::optional<application::search::SearchHit>> stored_hit(
      const contracts::SessionId& id, std::string_view message_id) override {
    wire_->check();
    return inner_->stored_hit(id, message_id);
  }
  contracts::Result<std::vector<application::search::SearchSegment>> session_segments(
      const contracts::SessionId& id) override {
    wire_->check();
    return inner_->session_segments(id);
  }

 private:
  std::shared_ptr<application::repository::SearchRepository> inner_;
  std::shared_ptr<Tripwire> wire_;
};

// Only `list_sessions` consults the wire. Counts, recent runs, working directories, favourites and
// sidebar filters go on answering while it is armed.
class TrippingLibrary final : public application::session_library::SessionLibraryRepository {
 public:
  using Library = application::session_library::SessionLibraryRepository;
  TrippingLibrary(std::shared_ptr<Library> inner, std::shared_ptr<Tripwire> wire)
      : inner_(std::move(inner)), wire_(std::move(wire)) {}
  contracts::Result<application::session_library::Page<application::session_library::SessionSummary>>
  list_sessions(const application::session_library::SessionListQuery& query) override {
    wire_->check();
    return inner_->list_sessions(query);
  }
  contracts::Result<std::vector<contracts::ProcessingRun>> list_recent_runs(std::uint64_t limit) override {
    return inner_->list_recent_runs(limit);
  }
  contracts::Result<std::map<std::string, std::uint64_t>> count_sessions_by_product() override {
    return inner_->count_sessions_by_product();
  }
  contracts::Result<std::vector<application::session_library::WorkingDirectoryCount>>
  list_working_directories() override {
    return inner_->list_working_directories();
  }
  contracts::Result<void> set_session_favorite(const contracts::SessionId& id, bool favorite) override {
    return inner_->set_session_favorite(id, favorite);
  }
  contracts::Result<std::uint64_t> count_favorite_sessions() override {
    return inner_->count_favorite_sessions();
  }
  contracts::Result<bool> is_session_favorite(const contracts::SessionId& id) override {
    return inner_->is_session_favorite(id);
  }
  contracts::Result<application::session_library::SidebarRecentFilters> list_sidebar_recent_filters(
      std::uint64_t limit) override {
    return inner_->list_sidebar_recent_filters(limit);
  }

 private:
  std::shared_ptr<Library> inner_;
  std::shared_ptr<Tripwire> wire_;
};

// What a command answered: `value` is the parsed form and `text` the exact characters, for tests
// that care about key order or spacing. A command that was not handled or not answered leaves the
// defaults: unresolved, a null value and empty text.
struct Answer {
  bool resolved = false;
  json value;
  std::string text;
};

// Members are destroyed from the last to the first, so `threads`, `opened` and `store` must stay
// declared above `state` and `dispatcher`: the facade kept in `state` holds a starter that points
// into `threads`.
class CommandHarness {
 public:
  AgentStore store;
  OpenedStore opened;
  HeldThreads threads;
  // One wire is shared by all three wrapped repositories, so arming it affects sessions, search
  // and library together.
  std::shared_ptr<Tripwire> tripwire = std::make_shared<Tripwire>();
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<RecordingFileWriter> files = std::make_shared<RecordingFileWriter>();
  // Public so that a test can occupy every worker: it has to spawn exactly this many blocking
  // tasks before a further one is sure to queue.
  static constexpr std::size_t kWorkerThreads = 2;
  std::shared_ptr<AsyncRuntime> runtime = AsyncRuntime::create({.worker_threads = kWorkerThreads});
  // Optional so that it can be built in the constructor's body, after the agent stores are filled.
  std::optional<CommandDispatcher> dispatcher;
  // Counts release lookups, which may happen away from the test's thread; a test can show that a
  // refused update command never asked the feed.
  std::atomic<int> feed_requests{0};

  // Registers the facade and the updater unless told not to.
  explicit CommandHarness(bool register_services = true) {
    store.populate();
    // Built before the early return below, so a harness without services still dispatches and the
    // commands meet the missing registration themselves.
    dispatcher.emplace(DispatcherContext{state, runtime, app, browser, files});
    // A store that failed to open also ends here, and commands then answer as if nothing had been
    // registered.
    if (!register_services || !opened.repository) return;
    auto sessions = std::make_shared<TrippingSessions>(opened.repository, tripwire);
    auto search = std::make_shared<TrippingSearch>(opened.repository, tripwire);
    auto library = std::make_shared<TrippingLibrary>(opened.repository, tripwire);
    // The wrappers stand in for sessions, library and search only. The first and fourth arguments
    // are the bare repository, so what the facade reads through those never meets the wire.
    application::CoreApplication core(opened.repository, sessions, library, opened.repository,
                                      search, store.roots, threads.starter());
    core.set_scan_authorization(application::ScanAuthorization{marker()});
    // Has to come before the `get` below, which fetches the managed application for the updater's
    // callback.
    state->manage(core);
    updater::UpdaterService::Options options;
    // Answers from memory with an empty optional, meaning a lookup that worked but found no
    // update. No network is used.
    options.website_lookup = [this](std::string) -> updater::ReleaseFeedOutcome {
      ++feed_requests;
      return std::optional<updater::UpdateInfo>();
    };
    // Captured by value in the callback, so the updater asks the same application that the
    // commands work on whether long tasks are running.
    auto application = state->get<application::CoreApplication>();
    state->manage(updater::UpdaterService(
        [application] { return application->has_active_long_running_tasks(); }, "0.8.0",
        std::move(options)));
  }

  // Lies in the temporary data folder, so each harness begins without it. Tests look for it to
  // learn whether a scan was authorised.
  std::filesystem::path marker() const { return opened.data.path() / "scan-authorized"; }
  // For harnesses that registered their services; one built with `false` has no application to
  // return.
  application::CoreApplication& core() { return *state->get<application::CoreApplication>(); }

  // Sends one command and waits for its answer.
  Answer call(std::string_view name, std::string_view arguments_json = "{}") {
    return call_with(name, CommandArguments::json_text(arguments_json));
  }

  Answer call_with(std::string_view name, CommandArguments arguments) {
    // Shared with the callback because a late answer may arrive after this function has given up
    // waiting; a promise on the stack would be gone by then. It also keeps the lambda copyable,
    // which a promise captured by value would not.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    const bool handled = dispatcher->dispatch_command(
        name, std::move(arguments), [promise](CommandAnswer answer) { promise->set_value(answer); });
    // An unknown name never reaches the callback, so waiting on the future would only run into the
    // time-out.
    if (!handled) {
      ADD_FAILURE() << name << " was not handled";
      return {};
    }
    // Bounds the wait, so a lost answer fails the test instead of hanging the whole run.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    CommandAnswer answer = future.get();
    // The final `false` makes the parser return a discarded value for bad JSON instead of
    // throwing; the expectation below then reports it together with the raw text.
    Answer parsed{answer.resolved, json::parse(answer.json, nullptr, false), answer.json};
    EXPECT_FALSE(parsed.value.is_discarded()) << name << " answered no JSON: " << answer.json;
    return parsed;
  }

  // Indexes the fixture's sessions through the scan command.
  void scan_everything() {
    // The command answers with a run id while the scan itself is still held. A failed assertion
    // here returns from this helper only, so the calling test goes on unless it checks for fatal
    // failures.
    Answer run = call("scan_all_sources");
    ASSERT_TRUE(run.resolved) << run.text;
    // The scan's work happens here; without this the run could not have reached `Succeeded` when
    // it is read back.
    threads.run_all();
    auto stored = core().runs()->get_run(
        contracts::ProcessingRunId(run.value["processing_run_id"].get<std::string>()));
    // Two layers: the result tells whether the read worked, the optional inside it whether a run
    // with that id exists.
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->status, contracts::ProcessingRunStatus::Succeeded);
  }
};

}  // namespace vellumry::commands::testing

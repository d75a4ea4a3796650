// The run a scan leaves behind when most of its sessions fail: every error in its order, the
// counts, the status, the progress and the outputs, compared whole with a recorded run. The
// recorded runs were taken from scans that saved the run after every session; saved less often,
// the run must end in exactly the same record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "application/agent_store_fixture.hpp"
#include "application/progress_clocks.hpp"
#include "domain/contracts/json_text.hpp"
#include "infrastructure/parsing/folder_faults.hpp"

namespace vellumry::application {
namespace {

namespace fs = std::filesystem;
using contracts::ProcessingRun;
using testing::AgentStore;
using testing::OpenedStore;
using testing::kAllSources;
using testing::write_file;

constexpr int kProjects = 3;
constexpr int kEmptyPerProject = 100;

// 300 empty Claude Code transcripts beside two good ones, Codex rollouts that are not JSON beside
// good ones, and a Codex day folder that cannot be read (a warning of the listing).
void write_failing_home(AgentStore& store) {
  for (int p = 0; p < kProjects; ++p) {
    const std::string project = "-home-dev-p" + std::to_string(p) + "/";
    for (int n = 0; n < kEmptyPerProject; ++n) {
      write_file(store.claude(project + "empty-" + std::to_string(p) + "-" + std::to_string(n) + ".jsonl"), "");
    }
  }
  write_file(store.claude("-home-dev-p1/c-one.jsonl"),
             testing::claude_transcript("c-one", "How do I bound the reader?", "Use the parsing limits."));
  write_file(store.claude("-home-dev-p2/c-two.jsonl"),
             testing::claude_transcript("c-two", "搜索两个汉字", "索引里可以找到。"));
  for (int n = 0; n < 20; ++n) {
    write_file(store.codex("2025/03/02/rollout-bad-" + std::to_string(n) + ".jsonl"),
               R"({"timestamp":"2025-03-02T09:00:00Z","type":"session_meta","payload":{"id":"x-bad-)" +
                   std::to_string(n) + "\"}}\n{not json\n");
  }
  write_file(store.codex("2025/03/02/rollout-a.jsonl"),
             testing::codex_rollout("x-one", "Fix the failing test", "The revision was stale."));
  write_file(store.codex("2025/03/05/rollout-c.jsonl"),
             testing::codex_rollout("x-three", "Hidden", "Behind an unreadable folder."));
  store.add_antigravity("g-one", "Summarise the catalogue pass", "It lists before it writes.");
}

// What is compared: the run's JSON form in its own key order, one field a line and one error a
// line, with what differs from one scan to the next (the id, the times, the temporary home)
// replaced.
std::string comparable(const ProcessingRun& run, const fs::path& home) {
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(contracts::to_json_text(run));
  json["processing_run_id"] = "RUN";
  if (!json["started_at"].is_null()) json["started_at"] = "SET";
  if (!json["finished_at"].is_null()) json["finished_at"] = "SET";
  std::string text = "{";
  for (auto field = json.begin(); field != json.end(); ++field) {
    text += (field == json.begin() ? "\n" : ",\n") + nlohmann::ordered_json(field.key()).dump() + ":";
    if (field.key() != "errors") {
      text += field.value().dump();
      continue;
    }
    text += "[";
    for (std::size_t i = 0; i < field.value().size(); ++i) text += (i == 0 ? "\n" : ",\n") + field.value()[i].dump();
    text += "]";
  }
  text += "\n}";
  for (std::size_t at = text.find(home.string()); at != std::string::npos; at = text.find(home.string(), at)) {
    text.replace(at, home.string().size(), "$HOME");
  }
  return text + "\n";
}

fs::path golden_path(const std::string& name) {
  return fs::path(VELLUMRY_TEST_SOURCE_DIR) / "fixtures" / (name + ".json");
}

// The recorded run of `name`; with VELLUMRY_RECORD_GOLDEN set, `actual` is recorded instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = golden_path(name);
  if (std::getenv("VELLUMRY_RECORD_GOLDEN") != nullptr) write_file(path, actual);
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(actual, testing::read_file(path)) << name;
}

enum class Ending { Complete, CancelledMidway, ThrowsMidway };
constexpr int kMidway = 150;

// How often the run is written while the scan goes: after every session, only at the first and
// the last progress call, or as the steady clock of the machine running the test spaces it.
enum class Writes { EverySession, FirstAndLast, AsTheClockGoes };

ProgressPacing progress_pacing(Writes writes) {
  switch (writes) {
    case Writes::EverySession:
      return testing::progress_written_every_call();
    case Writes::FirstAndLast:
      return testing::progress_clock_stopped();
    case Writes::AsTheClockGoes:
      break;
  }
  return ProgressPacing{};
}

class FailingScanRunTest : public ::testing::TestWithParam<std::tuple<std::size_t, Writes>> {
 protected:
  AgentStore store;
  OpenedStore opened;

  ProcessingRun scan(Ending ending) {
    write_failing_home(store);
    infrastructure::parsing::ScopedFolderFault day(store.codex("2025/03/05"), EACCES);
    auto manager = TaskManager::create(opened.repository, start_detached_thread,
                                       progress_pacing(std::get<1>(GetParam())));
    ScanHooks hooks;
    hooks.indexing.parse_workers = std::get<0>(GetParam());
    int seen = 0;
    hooks.before_session = [&](const contracts::Session&) {
      if (++seen != kMidway) return;
      if (ending == Ending::ThrowsMidway) throw std::runtime_error("stopped midway");
      if (ending == Ending::CancelledMidway) {
        auto active = opened.repository->list_incomplete_runs();
        ASSERT_TRUE(active && active->size() == 1);
        ASSERT_TRUE(opened.repository->request_cancel(active->front().processing_run_id));
      }
    };
    auto run = spawn_source_scan(*manager, "scan-all-sources-task", opened.repository, opened.repository,
                                 store.roots, {kAllSources.begin(), kAllSources.end()}, true, hooks);
    EXPECT_TRUE(run.has_value());
    manager->wait_for_idle();
    auto stored = opened.repository->get_run(run->processing_run_id);
    EXPECT_TRUE(stored && stored->has_value());
    return stored && stored->has_value() ? **stored : ProcessingRun{};
  }
};

TEST_P(FailingScanRunTest, ACompleteScanEndsWithEveryErrorInOrder) {
  const ProcessingRun run = scan(Ending::Complete);
  EXPECT_EQ(run.errors.size(), 1u + kProjects * kEmptyPerProject + 20u);
  expect_golden("failing_scan_complete", comparable(run, store.home.path()));
}

TEST_P(FailingScanRunTest, ACancelledScanEndsWithTheErrorsBeforeTheStop) {
  const ProcessingRun run = scan(Ending::CancelledMidway);
  expect_golden("failing_scan_cancelled", comparable(run, store.home.path()));
}

// A scan that ends abnormally keeps the errors of its last progress record, then the failure.
TEST_P(FailingScanRunTest, AScanThatStopsUnexpectedlyKeepsItsLastProgress) {
  const ProcessingRun run = scan(Ending::ThrowsMidway);
  EXPECT_EQ(run.progress.completed_units, static_cast<std::uint64_t>(kMidway - 1));
  expect_golden("failing_scan_thrown", comparable(run, store.home.path()));
}

INSTANTIATE_TEST_SUITE_P(
    SequentialAndParsingAhead, FailingScanRunTest,
    ::testing::Combine(::testing::Values(0, 2),
                       ::testing::Values(Writes::EverySession, Writes::FirstAndLast, Writes::AsTheClockGoes)),
    [](const ::testing::TestParamInfo<std::tuple<std::size_t, Writes>>& param) {
      const std::string workers = std::get<0>(param.param) == 0 ? "Sequential" : "TwoWorkers";
      switch (std::get<1>(param.param)) {
        case Writes::EverySession:
          return workers + "WrittenEverySession";
        case Writes::FirstAndLast:
          return workers + "WrittenFirstAndLast";
        case Writes::AsTheClockGoes:
          break;
      }
      return workers + "WrittenAsTheClockGoes";
    });

}  // namespace
}  // namespace vellumry::application

// An in-memory ProcessingRunRepository for task tests: it applies the store's cancel mapping and
// can be told to fail an operation or to forget a run, which the real store cannot be made to do.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "application/repository/processing_run_repository.hpp"

namespace vellumry::application::testing {

namespace contracts = domain::contracts;

// One mutex guards the maps and the save count. The public fields are plain members that tests set
// directly, so set them before other threads use the repository.
class FakeRunRepository final : public repository::ProcessingRunRepository {
 public:
  // While one of these holds an error, its operation returns a copy of that error and changes
  // nothing; reset it to let calls through again.
  std::optional<contracts::StructuredError> fail_save_run;
  std::optional<contracts::StructuredError> fail_save_checkpoint;
  std::optional<contracts::StructuredError> fail_list;
  // Runs at every save of a run, before it is stored (a test's way to make saving take time, or
  // to hold one save midway).
  std::function<void(const contracts::ProcessingRun&)> on_save_run;

  contracts::Result<void> save_run(const contracts::ProcessingRun& run) override {
    // Runs before the lock is taken, so a save held up in the hook does not block other calls, and
    // the hook itself may call this repository.
    if (on_save_run) on_save_run(run);
    std::lock_guard lock(mutex_);
    if (fail_save_run) return std::unexpected(*fail_save_run);
    contracts::ProcessingRun copy = run;
    // A late save with an active status is dropped yet reported as success, and it is not counted
    // in saves_.
    if (const auto stored = runs_.find(run.processing_run_id.as_str());
        stored != runs_.end() && !contracts::is_active(stored->second.status) && contracts::is_active(run.status)) {
      return {};  // an ended run stays ended
    }
    // Once a cancel is requested, a save as Running is stored as Cancelling and one as Succeeded
    // as Cancelled; other statuses are stored as given. For an unknown id, the lookup adds a false
    // entry.
    if (cancel_[run.processing_run_id.as_str()]) {
      using S = contracts::ProcessingRunStatus;
      if (copy.status == S::Queued || copy.status == S::Running) copy.status = S::Cancelling;
      if (copy.status == S::Succeeded) copy.status = S::Cancelled;
    }
    runs_[run.processing_run_id.as_str()] = std::move(copy);
    ++saves_;
    return {};
  }
  contracts::Result<std::optional<contracts::ProcessingRun>> get_run(
      const contracts::ProcessingRunId& id) override {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(id.as_str());
    // An unknown run is a successful answer with no value, not an error.
    if (found == runs_.end()) return std::optional<contracts::ProcessingRun>();
    return std::optional<contracts::ProcessingRun>(found->second);
  }
  contracts::Result<std::vector<contracts::ProcessingRun>> list_incomplete_runs() override {
    std::lock_guard lock(mutex_);
    if (fail_list) return std::unexpected(*fail_list);
    std::vector<contracts::ProcessingRun> runs;
    // The runs come out sorted by id, whatever order they were saved in.
    for (const auto& [id, run] : runs_) {
      if (contracts::is_active(run.status)) runs.push_back(run);
    }
    return runs;
  }
  contracts::Result<repository::CancelRequestOutcome> request_cancel(
      const contracts::ProcessingRunId& id) override {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(id.as_str());
    if (found == runs_.end()) return repository::CancelRequestOutcome::NotFound;
    // Asked before the check for an ended run, so a run that was cancelled and has since ended
    // still answers AlreadyRequested.
    if (cancel_[id.as_str()]) return repository::CancelRequestOutcome::AlreadyRequested;
    if (!contracts::is_active(found->second.status)) {
      return repository::CancelRequestOutcome::AlreadyFinished;
    }
    cancel_[id.as_str()] = true;
    found->second.status = contracts::ProcessingRunStatus::Cancelling;
    return repository::CancelRequestOutcome::Requested;
  }
  contracts::Result<bool> is_cancel_requested(const contracts::ProcessingRunId& id) override {
    std::lock_guard lock(mutex_);
    return cancel_[id.as_str()];
  }
  contracts::Result<bool> save_checkpoint(const repository::ProcessingCheckpoint& checkpoint) override {
    std::lock_guard lock(mutex_);
    if (fail_save_checkpoint) return std::unexpected(*fail_save_checkpoint);
    auto key = std::make_pair(checkpoint.processing_run_id.as_str(), checkpoint.checkpoint_key);
    auto found = checkpoints_.find(key);
    // The sequence must grow: with 5 stored, a 5 or a 4 is refused with false and a 6 replaces it.
    if (found != checkpoints_.end() && found->second.sequence >= checkpoint.sequence) return false;
    checkpoints_[key] = checkpoint;
    return true;
  }
  contracts::Result<std::optional<repository::ProcessingCheckpoint>> get_checkpoint(
      const contracts::ProcessingRunId& id, std::string_view checkpoint_key) override {
    std::lock_guard lock(mutex_);
    auto found = checkpoints_.find(std::make_pair(id.as_str(), std::string(checkpoint_key)));
    if (found == checkpoints_.end()) return std::optional<repository::ProcessingCheckpoint>();
    return std::optional<repository::ProcessingCheckpoint>(found->second);
  }

  // Removes the run alone. Its cancel flag and checkpoints stay, so if it had been cancelled and
  // is saved again as Running, it is stored as Cancelling.
  void forget(const contracts::ProcessingRunId& id) {
    std::lock_guard lock(mutex_);
    runs_.erase(id.as_str());
  }
  std::size_t saves() {
    std::lock_guard lock(mutex_);
    // Counts stored saves only, without the failed and the dropped ones.
    return saves_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, contracts::ProcessingRun> runs_;
  std::map<std::string, bool> cancel_;
  std::map<std::pair<std::string, std::string>, repository::ProcessingCheckpoint> checkpoints_;
  std::size_t saves_ = 0;
};

}  // namespace vellumry::application::testing

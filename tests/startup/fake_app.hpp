// A stand-in for the shell in start-up tests: scripted dialog answers, recorded dialogs, exit
// status and restart, and the set-up host's directories and shared state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/shared_state.hpp"
#include "startup/setup_application.hpp"
#include "shell/app_handle.hpp"

namespace vellumry::startup::testing {

// Plays the part of the shell and keeps a record of what start-up asked of it. One mutex guards
// the script, the recorded dialogs and the end state, because a test may wait on one thread while
// the handling runs on another. The public fields are read without that lock, so read them after
// the handling has returned or wait_for_end has answered true.
class FakeApp final : public shell::AppHandle {
 public:
  explicit FakeApp(std::deque<bool> answers = {}) : answers_(std::move(answers)) {}

  bool show_message_dialog(const shell::MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    // A shell whose dialog cannot be shown (the promise broken under the waiting thread).
    if (dialog_fails) throw std::future_error(std::future_errc::broken_promise);
    // Recorded before an answer is looked up, so a dialog beyond the script still counts, while
    // one that throws leaves no record.
    dialogs.push_back(dialog);
    // With the script used up the answer is false, as if the affirmative button was not pressed.
    if (answers_.empty()) return false;
    const bool answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void exit(int status) override { end(status, false); }
  void restart() override { end(std::nullopt, true); }
  bool emit_event(std::string_view, std::string_view) override { return true; }

  // Waits until the handling ended the process (exit or restart).
  bool wait_for_end(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so an end that came earlier is not missed.
    // The result is false when the limit passes with neither field set.
    return ended_.wait_for(lock, limit, [this] { return exit_status.has_value() || restarted; });
  }
  std::vector<std::string> dialog_titles() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> titles;
    for (const auto& dialog : dialogs) titles.push_back(dialog.title);
    return titles;
  }

  bool dialog_fails = false;
  std::vector<shell::MessageDialog> dialogs;
  std::optional<int> exit_status;
  bool restarted = false;

 private:
  void end(std::optional<int> status, bool restart) {
    std::lock_guard lock(mutex_);
    // Both fields are overwritten, so the last call decides: exit(1) followed by restart() leaves
    // no status and restarted true.
    exit_status = status;
    restarted = restart;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<bool> answers_;
};

class FakeHost final : public SetupHost {
 public:
  FakeHost(std::optional<std::filesystem::path> data_dir, std::optional<std::filesystem::path> home,
           std::shared_ptr<FakeApp> app)
      : data_dir_(std::move(data_dir)), home_(std::move(home)), app_(std::move(app)) {}

  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    if (!data_dir_) return std::unexpected(std::string("unknown path"));
    return *data_dir_;
  }
  std::expected<std::filesystem::path, std::string> home_dir() override {
    // Counted before the check, so failed requests count too.
    ++home_requests;
    if (!home_) return std::unexpected(std::string("unknown path"));
    return *home_;
  }
  void hide_window(std::string_view label) override { hidden.emplace_back(label); }
  commands::SharedState& state() override { return state_; }
  std::shared_ptr<shell::AppHandle> app_handle() override { return app_; }

  std::vector<std::string> hidden;
  int home_requests = 0;

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> home_;
  std::shared_ptr<FakeApp> app_;
  // Declared last and so destroyed first, while app_ is still held.
  commands::SharedState state_;
};

}  // namespace vellumry::startup::testing

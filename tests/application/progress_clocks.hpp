// Pacings of the progress writes of task contexts, so that no test depends on how fast it runs:
// a clock moved by hand, a pacing that writes every progress call, and one whose clock never
// moves (only the first and the final call write).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "application/scanning/task_manager.hpp"

namespace vellumry::application::testing {

class ManualProgressClock {
 public:
  ProgressClock clock() const {
    return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); };
  }
  void advance(std::chrono::nanoseconds by) const { now_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

inline ProgressPacing progress_written_every_call() {
  return ProgressPacing{ManualProgressClock().clock(), std::chrono::nanoseconds(0), 0};
}

inline ProgressPacing progress_clock_stopped() { return ProgressPacing{ManualProgressClock().clock()}; }

}  // namespace vellumry::application::testing

// How long the calling thread may wait for the store's connection lock. A scan holds that lock for
// one store operation after another, for minutes on a large home; the window's thread must never
// wait behind such a series, or no command answers and the window cannot even be closed. Within a
// StoreWaitBound a wait for the lock ends at the scope's deadline: the operation then fails with
// "storage.database_busy" and the scope records that it did, so that its caller can answer from
// what it has or hand the work to a thread that may wait.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vellumry::domain::contracts {

inline constexpr std::string_view kStoreBusyCode = "storage.database_busy";

class StoreWaitBound {
 public:
  using Clock = std::chrono::steady_clock;

  // Every lock wait of this thread within the scope ends at most `bound` after its start; a scope
  // inside another keeps the earlier deadline.
  explicit StoreWaitBound(Clock::duration bound) : saved_(state()) {
    const Clock::time_point deadline = Clock::now() + bound;
    State& current = state();
    if (!current.deadline || deadline < *current.deadline) current.deadline = deadline;
    current.expired = false;
  }
  StoreWaitBound(const StoreWaitBound&) = delete;
  StoreWaitBound& operator=(const StoreWaitBound&) = delete;
  ~StoreWaitBound() {
    const bool expired = state().expired;
    state() = saved_;
    // An outer scope learns that a wait inside it ran out.
    if (expired && saved_.deadline) state().expired = true;
  }

  // The deadline of this thread's waits; none outside every scope.
  static std::optional<Clock::time_point> deadline() { return state().deadline; }
  // Whether a wait of this thread ran out within the current scope.
  static bool expired() { return state().expired; }
  // Called by the lock's owner when a wait ran out.
  static void note_expired() {
    if (state().deadline) state().expired = true;
  }

 private:
  struct State {
    std::optional<Clock::time_point> deadline;
    bool expired = false;
  };
  static State& state() {
    thread_local State current;
    return current;
  }
  State saved_;
};

// Within the scope, a wait of this thread for the lock does not wait out the operation that
// holds it: that operation is stopped (its statement fails and its transaction rolls back), so
// the wait is only for the stop. For the program's end, which records the end of a scan that can
// no longer finish, however long the scan's operation in progress would take.
class StoreHolderStop {
 public:
  StoreHolderStop() : saved_(stopping()) { stopping() = true; }
  StoreHolderStop(const StoreHolderStop&) = delete;
  StoreHolderStop& operator=(const StoreHolderStop&) = delete;
  ~StoreHolderStop() { stopping() = saved_; }

  // Whether this thread's waits stop the holder.
  static bool active() { return stopping(); }

 private:
  static bool& stopping() {
    thread_local bool current = false;
    return current;
  }
  bool saved_;
};

}  // namespace vellumry::domain::contracts

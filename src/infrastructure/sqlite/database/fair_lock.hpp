// The store's connection lock: first come, first served. A scan releases the lock between its
// operations and asks for it again at once; with a plain mutex it usually gets it back before a
// thread that has been waiting wakes, so a command could wait behind thousands of the scan's
// operations. Here the lock passes, on release, to the longest waiter, so a waiter waits for the
// operations that were asked for before its own, never for those asked for after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace vellumry::infrastructure::sqlite {

class FairLock {
 public:
  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  void lock() { (void)acquire(nullptr); }
  void unlock();
  // False when the lock did not come by `deadline` (at once when it has passed and the lock is
  // taken or others wait); the caller is then no longer in line.
  template <typename Duration>
  bool try_lock_until(std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
    const std::chrono::steady_clock::time_point until =
        std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline);
    return acquire(&until);
  }

  // As try_lock_until (without a deadline, as lock), staying in line while `between` is called
  // after every `slice` of the wait, without this lock's own mutex held.
  bool lock_calling_between(const std::chrono::steady_clock::time_point* deadline,
                            std::chrono::steady_clock::duration slice, const std::function<void()>& between);

  // Threads in line for the lock now; for tests.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  using Line = std::list<Waiter*>;
  bool acquire(const std::chrono::steady_clock::time_point* deadline);
  // With mutex_ held: takes the lock when it is free and nobody is in line (nothing returned),
  // else puts `self` at the end of the line and returns its place there.
  std::optional<Line::iterator> take_or_join(Waiter& self);

  mutable std::mutex mutex_;
  std::condition_variable granted_;
  bool held_ = false;
  Line line_;
};

}  // namespace vellumry::infrastructure::sqlite

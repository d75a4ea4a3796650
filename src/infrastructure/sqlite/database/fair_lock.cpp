/*
 * Grants an exclusive lock in arrival order. A caller takes a free lock at once, or queues a
 * pointer to a record on its own stack and sleeps on a shared condition variable. Unlocking hands
 * ownership straight to the front record, so newcomers cannot overtake.
 */
#include "infrastructure/sqlite/database/fair_lock.hpp"

namespace vellumry::infrastructure::sqlite {

std::optional<FairLock::Line::iterator> FairLock::take_or_join(Waiter& self) {
  if (!held_ && line_.empty()) {
    held_ = true;
    return std::nullopt;
  }
  return line_.insert(line_.end(), &self);
}

bool FairLock::acquire(const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock lock(mutex_);
  Waiter self;
  const auto place = take_or_join(self);
  if (!place) return true;
  const auto granted = [&] { return self.granted; };
  if (deadline == nullptr) {
    granted_.wait(lock, granted);
    return true;
  }
  if (granted_.wait_until(lock, *deadline, granted)) return true;
  // Still ungranted under mutex_, so the entry is still queued; left there, unlock would later
  // write to a dead stack record.
  line_.erase(*place);
  return false;
}

bool FairLock::lock_calling_between(const std::chrono::steady_clock::time_point* deadline,
                                    std::chrono::steady_clock::duration slice,
                                    const std::function<void()>& between) {
  std::unique_lock lock(mutex_);
  Waiter self;
  const auto place = take_or_join(self);
  if (!place) return true;
  const auto granted = [&] { return self.granted; };
  for (;;) {
    auto until = std::chrono::steady_clock::now() + slice;
    // With a 50 ms slice and 20 ms left, the wait is 20 ms.
    if (deadline != nullptr && *deadline < until) until = *deadline;
    if (granted_.wait_until(lock, until, granted)) return true;
    if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) {
      line_.erase(*place);
      return false;
    }
    // Still in line: a grant meanwhile is seen at the next wait.
    lock.unlock();
    // Runs without mutex_, so the holder can unlock meanwhile.
    between();
    lock.lock();
  }
}

void FairLock::unlock() {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  // Handed over: the lock stays held, by the longest waiter now.
  line_.front()->granted = true;
  line_.pop_front();
  // Wakes all, since notify_one could pick a waiter whose flag is still false.
  granted_.notify_all();
}

std::size_t FairLock::waiting() const {
  std::lock_guard lock(mutex_);
  // The holder is not counted.
  return line_.size();
}

}  // namespace vellumry::infrastructure::sqlite

// The connection lock as the window's thread meets it while a scan holds the store: served in
// the order asked, a bounded wait that ends with "storage.database_busy", and a close at the
// program's end that stops the operation in progress rather than wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "domain/contracts/store_wait.hpp"
#include "infrastructure/sqlite/database/fair_lock.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::StoreWaitBound;
using Clock = std::chrono::steady_clock;

void wait_for_waiters(const FairLock& lock, std::size_t count) {
  while (lock.waiting() != count) std::this_thread::yield();
}

void wait_for_waiters_of(const SqliteDatabase& database, std::size_t count) {
  while (database.lock_waiters() != count) std::this_thread::yield();
}

// Who had the lock, in the order they had it.
class TurnOrder {
 public:
  void note(int who) {
    std::lock_guard guard(mutex_);
    order_.push_back(who);
  }
  // Waits for `lock`, notes `who` while holding it, and gives it back.
  void take_turn(FairLock& lock, int who) {
    lock.lock();
    note(who);
    lock.unlock();
  }
  std::vector<int> order() const {
    std::lock_guard guard(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> order_;
};

// One that gives the lock back and asks for it again at once gets it after those already waiting.
TEST(FairLock, TheLockPassesToTheWaitersInTheOrderTheyAsked) {
  FairLock lock;
  TurnOrder turns;
  lock.lock();
  std::vector<std::thread> waiters;
  for (int who = 1; who <= 3; ++who) {
    waiters.emplace_back([&, who] { turns.take_turn(lock, who); });
    wait_for_waiters(lock, static_cast<std::size_t>(who));
  }
  lock.unlock();
  turns.take_turn(lock, 0);  // the holder again, behind the three
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(turns.order(), (std::vector<int>{1, 2, 3, 0}));
}

TEST(FairLock, AWaitThatRunsOutLeavesTheLineAndTheLockToTheOthers) {
  FairLock lock;
  EXPECT_TRUE(lock.try_lock_until(Clock::now() - std::chrono::seconds(1))) << "a free lock is taken at once";
  EXPECT_FALSE(lock.try_lock_until(Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(lock.try_lock_until(Clock::now() + std::chrono::milliseconds(1)));
  EXPECT_EQ(lock.waiting(), 0u);
  std::promise<void> got;
  std::thread other([&] {
    lock.lock();
    got.set_value();
    lock.unlock();
  });
  wait_for_waiters(lock, 1);
  lock.unlock();
  got.get_future().wait();
  other.join();
  EXPECT_TRUE(lock.try_lock_until(Clock::now()));
  lock.unlock();
}

// A wait that acts on the holder between its slices (the program's end stopping a scan's
// operation) keeps its place in line all the while: one that asked later still comes after it.
TEST(FairLock, AWaitCallingBetweenItsSlicesKeepsItsPlaceInLine) {
  FairLock lock;
  TurnOrder turns;
  lock.lock();
  std::promise<void> called;
  std::atomic<bool> told{false};
  std::thread stopping([&] {
    ASSERT_TRUE(lock.lock_calling_between(nullptr, std::chrono::milliseconds(1), [&] {
      if (!told.exchange(true)) called.set_value();
    }));
    turns.note(1);
    lock.unlock();
  });
  called.get_future().wait();
  std::thread later([&] { turns.take_turn(lock, 2); });
  wait_for_waiters(lock, 2);
  lock.unlock();
  stopping.join();
  later.join();
  EXPECT_EQ(turns.order(), (std::vector<int>{1, 2}));

  // With a deadline, it gives up there and leaves the line.
  lock.lock();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(5);
  EXPECT_FALSE(lock.lock_calling_between(&deadline, std::chrono::milliseconds(1), [] {}));
  EXPECT_EQ(lock.waiting(), 0u);
  lock.unlock();
}

// A scan's operation holds the store; only the thread under a bound gives up, and says so.
TEST_F(StoreTest, AWaitUnderABoundEndsBusyAndAnUnboundedOneWaitsItsTurn) {
  std::promise<void> held;
  std::promise<void> release;
  std::thread scan([&] {
    auto guard = database->connection();
    ASSERT_TRUE(guard);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  {
    StoreWaitBound bound(std::chrono::milliseconds(20));
    EXPECT_FALSE(StoreWaitBound::expired());
    auto preferences = repository->get_ui_preferences();
    ASSERT_FALSE(preferences);
    EXPECT_EQ(preferences.error().code, domain::contracts::kStoreBusyCode);
    EXPECT_TRUE(StoreWaitBound::expired());
    {
      StoreWaitBound inner(std::chrono::hours(1));
      EXPECT_FALSE(StoreWaitBound::expired());
      ASSERT_TRUE(StoreWaitBound::deadline());
      EXPECT_LT(*StoreWaitBound::deadline(), Clock::now() + std::chrono::minutes(1)) << "the outer deadline holds";
    }
    EXPECT_TRUE(StoreWaitBound::expired());
  }
  EXPECT_FALSE(StoreWaitBound::deadline());
  EXPECT_FALSE(StoreWaitBound::expired());

  auto waiting = std::async(std::launch::async, [&] { return repository->get_ui_preferences().has_value(); });
  wait_for_waiters_of(*database, 1);
  release.set_value();
  EXPECT_TRUE(waiting.get());
  scan.join();
  EXPECT_TRUE(repository->get_ui_preferences()) << "the store goes on as before";
}

// At the program's end the close does not wait for a scan's long operation: the statement is
// interrupted, its transaction rolled back, and the databases are closed whole.
TEST_F(StoreTest, ACloseByADeadlineInterruptsTheOperationInProgress) {
  ASSERT_TRUE(exec_store(*database, "INSERT INTO favorites VALUES ('session:kept', 5);"));
  std::promise<void> running;
  std::promise<bool> scan_failed;
  std::thread scan([&] {
    auto guard = database->connection();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*guard)->execute("INSERT INTO favorites VALUES ('session:lost', 6)"));
    running.set_value();
    // Endless until interrupted.
    const bool done = (*guard)->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    if ((*guard)->in_transaction()) (void)(*guard)->execute("ROLLBACK");
    scan_failed.set_value(!done);
  });
  running.get_future().wait();
  const auto closed = database->close_by(Clock::now() + std::chrono::minutes(2));
  EXPECT_TRUE(closed) << (closed ? "" : closed.error().code);
  EXPECT_TRUE(scan_failed.get_future().get());
  scan.join();
  EXPECT_FALSE(fs::exists(state_path().string() + "-shm"));
  EXPECT_EQ(query_file(state_path(), "SELECT group_concat(conversation_id) FROM favorites"), "session:kept");

  // A store held without a statement running cannot be stopped: the close gives up at its
  // deadline and leaves it to the holder.
  TempDir other;
  auto second = SqliteDatabase::open(other.path() / "state.sqlite3", other.path() / "index.sqlite3");
  ASSERT_TRUE(second);
  auto guard = (*second)->connection();
  ASSERT_TRUE(guard);
  std::optional<domain::contracts::Result<void>> late;
  std::thread closer([&] { late = (*second)->close_by(Clock::now() + std::chrono::milliseconds(50)); });
  closer.join();
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().code, domain::contracts::kStoreBusyCode);
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing

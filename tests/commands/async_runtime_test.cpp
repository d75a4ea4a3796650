// The command runtime: tasks on workers, blocking jobs on a pool that grows past the workers,
// a dying job reported as a join failure, and a shutdown that cancels what never started and
// still answers every job exactly once.
#include "commands/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vellumry::commands {
namespace {

using namespace std::chrono_literals;

// A gate the test opens once; blocking jobs wait on it.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot test it and fall asleep between the change
  // and the notification. It is not reset, so a wait that begins later passes straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the wait began, as well as a wake-up without
    // cause.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(AsyncRuntimeTest, RunsTasksAndHandsBlockingResultsToAContinuation) {
  auto runtime = AsyncRuntime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime);
  std::promise<int> task_ran;
  ASSERT_TRUE(runtime->spawn([&] { task_ran.set_value(1); }));
  EXPECT_EQ(task_ran.get_future().get(), 1);

  std::promise<std::expected<std::string, JoinError>> result;
  // The job's return value reaches the continuation wrapped in std::expected, so one callback
  // handles both a result and a lost job. Waiting on the future keeps the captured promise alive
  // until it has been set.
  runtime->spawn_blocking<std::string>(
      [] { return std::string("answer"); },
      [&](std::expected<std::string, JoinError> joined) { result.set_value(std::move(joined)); });
  auto joined = result.get_future().get();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, "answer");
}

TEST(AsyncRuntimeTest, ADyingJobIsAJoinFailureAndTheRuntimeGoesOn) {
  auto runtime = AsyncRuntime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime);
  // The second round shows that the pool still takes and answers jobs after one has thrown.
  for (int round = 0; round < 2; ++round) {
    std::promise<std::expected<int, JoinError>> result;
    runtime->spawn_blocking<int>(
        []() -> int { throw std::runtime_error("parser exploded"); },
        [&](std::expected<int, JoinError> joined) { result.set_value(joined); });
    auto joined = result.get_future().get();
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), JoinError::Panicked);
  }
  // A task that throws does not take its worker with it.
  ASSERT_TRUE(runtime->spawn([] { throw 42; }));
  std::promise<void> after;
  ASSERT_TRUE(runtime->spawn([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

TEST(AsyncRuntimeTest, BlockingJobsRunSideBySideWhileTheOneWorkerStaysFree) {
  auto runtime = AsyncRuntime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime);
  constexpr int kJobs = 4;
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kJobs; ++i) {
    runtime->spawn_blocking(
        std::function<void()>([&] {
          ++started;
          gate.wait();
        }),
        std::function<void(std::expected<void, JoinError>)>([&](std::expected<void, JoinError> joined) {
          EXPECT_TRUE(joined.has_value());
          // The atomic increment gives each continuation a different number, so exactly one of
          // them sees 4 and sets the promise. Setting it twice would throw.
          if (++finished == kJobs) all_done.set_value();
        }));
  }
  // Every job holds a pool thread at once, and the worker still serves tasks meanwhile.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       started < kJobs && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(started.load(), kJobs);
  EXPECT_GE(runtime->blocking_threads(), static_cast<std::size_t>(kJobs));
  std::promise<void> task;
  // The gate is still shut, so all four jobs are blocked while this task runs. Had they been using
  // the worker, it could not finish.
  ASSERT_TRUE(runtime->spawn([&] { task.set_value(); }));
  EXPECT_EQ(task.get_future().wait_for(5s), std::future_status::ready);
  gate.open();
  EXPECT_EQ(all_done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(AsyncRuntimeTest, IdlePoolThreadsRetireAfterTheirKeepAlive) {
  auto runtime = AsyncRuntime::create({.worker_threads = 1, .blocking_keep_alive = 20ms});
  ASSERT_TRUE(runtime);
  std::promise<void> done;
  runtime->spawn_blocking(std::function<void()>([] {}),
                          std::function<void(std::expected<void, JoinError>)>(
                              [&](std::expected<void, JoinError>) { done.set_value(); }));
  done.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // A thread leaves some time after its 20ms of idling, so the count is polled and not read once.
  // It has to reach zero: no thread is held back as a minimum.
  while (runtime->blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime->blocking_threads(), 0u);
}

TEST(AsyncRuntimeTest, ShutdownCancelsJobsThatNeverStartedAndFinishesTheRunningOne) {
  auto runtime = AsyncRuntime::create({.worker_threads = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(runtime);
  Gate gate;
  std::promise<void> first_started;
  std::promise<std::expected<void, JoinError>> first;
  std::promise<std::expected<void, JoinError>> second;
  runtime->spawn_blocking(std::function<void()>([&] {
                            first_started.set_value();
                            gate.wait();
                          }),
                          std::function<void(std::expected<void, JoinError>)>(
                              [&](std::expected<void, JoinError> joined) { first.set_value(joined); }));
  // The first job must be running before the shutdown. Otherwise it too could count as never
  // started and be cancelled.
  first_started.get_future().wait();
  // The cap is one thread: this job waits in line behind the first.
  runtime->spawn_blocking(std::function<void()>([] { ADD_FAILURE() << "a cancelled job ran"; }),
                          std::function<void(std::expected<void, JoinError>)>(
                              [&](std::expected<void, JoinError> joined) { second.set_value(joined); }));

  // The running job is still held at the gate, which this thread opens only later, so the call has
  // to return after its time limit without waiting for that job to end.
  runtime->shutdown(20ms);
  auto cancelled = second.get_future().get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), JoinError::Cancelled);
  // After the shutdown a task is turned down through the return value, whereas a blocking job sent
  // late is still answered through its continuation, as cancelled.
  EXPECT_FALSE(runtime->spawn([] {}));

  std::promise<std::expected<void, JoinError>> late;
  runtime->spawn_blocking(std::function<void()>([] {}),
                          std::function<void(std::expected<void, JoinError>)>(
                              [&](std::expected<void, JoinError> joined) { late.set_value(joined); }));
  EXPECT_EQ(late.get_future().get().error(), JoinError::Cancelled);

  // The running job is never aborted: it finishes and is still answered.
  gate.open();
  auto finished = first.get_future();
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(finished.get().has_value());
}

}  // namespace
}  // namespace vellumry::commands

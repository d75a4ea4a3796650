// AsyncRuntime: the command surface's own small runtime. A fixed set of worker threads runs short
// tasks (decoding a call, copying a service handle, answering); a blocking pool runs the slow
// operations (store queries, parsing, exports, browser waits), one pool thread per call for the
// call's whole duration, growing on demand up to a cap and shrinking when idle. A blocking job
// reports its end through a continuation that runs on a worker, so a worker never waits on one.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vellumry::commands {

// Why a blocking job ended without a result.
enum class JoinError {
  Panicked,   // the job ended by an exception instead of returning
  Cancelled,  // the runtime shut down before the job ran
};

struct AsyncRuntimeOptions {
  std::size_t worker_threads = 2;
  // Every blocking call holds its pool thread throughout (a sign-in up to 600 s); the cap only
  // guards against runaway growth, calls beyond it wait in line.
  std::size_t max_blocking_threads = 64;
  // An idle pool thread ends after this long without work.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class AsyncRuntime {
 public:
  // Null when not one worker thread could be started.
  static std::shared_ptr<AsyncRuntime> create(AsyncRuntimeOptions options = {});

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  // Shuts down with a short wait for running work (see shutdown).
  ~AsyncRuntime();

  // Queues `task` for a worker thread. False once the runtime is shutting down: the task is
  // dropped without running. An exception escaping the task is reported on standard error and
  // the worker goes on.
  bool spawn(std::function<void()> task);

  // Runs `job` on the blocking pool; `done` then runs on a worker with true, or with the reason
  // the job ended without finishing. `done` runs exactly once, also when the runtime shuts down
  // before the job started (JoinError::Cancelled) or is already shut down (then at once, on the
  // calling thread).
  void spawn_blocking(std::function<void()> job,
                      std::function<void(std::expected<void, JoinError>)> done);

  // A blocking job with a result; the result reaches `done` by value.
  template <typename T>
  void spawn_blocking(std::function<T()> job,
                      std::function<void(std::expected<T, JoinError>)> done);

  // Stops taking work, cancels blocking jobs that have not started, lets queued worker tasks
  // run, and waits up to `grace` for running blocking jobs and tasks to end. Threads still busy
  // after that are left to finish on their own; they keep what they use alive. Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2'000));

  // Threads of the blocking pool that exist now (busy or idle); for tests.
  std::size_t blocking_threads() const;

 private:
  struct State;
  explicit AsyncRuntime(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

template <typename T>
void AsyncRuntime::spawn_blocking(std::function<T()> job,
                                  std::function<void(std::expected<T, JoinError>)> done) {
  auto slot = std::make_shared<std::optional<T>>();
  spawn_blocking(
      std::function<void()>([job = std::move(job), slot]() mutable { slot->emplace(job()); }),
      std::function<void(std::expected<void, JoinError>)>(
          [done = std::move(done), slot](std::expected<void, JoinError> joined) mutable {
            if (!joined) {
              done(std::unexpected(joined.error()));
            } else {
              done(std::expected<T, JoinError>(std::move(**slot)));
            }
          }));
}

// Reports an exception that escaped a task or a blocking job, as a runtime reports a panic:
// one line on standard error naming the thread.
void report_panic(const std::string& thread_name, const std::string& what);

}  // namespace vellumry::commands

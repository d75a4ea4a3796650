#include "commands/async_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumry::commands {

namespace {

// Linux keeps 15 bytes of a thread name.
constexpr const char* kWorkerThreadName = "vellumry-worker";
constexpr const char* kBlockingThreadName = "vellumry-block";

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void report_panic(const std::string& thread_name, const std::string& what) {
  std::string line = "thread '" + thread_name + "' panicked: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct AsyncRuntime::State {
  struct BlockingJob {
    std::function<void()> job;
    std::function<void(std::expected<void, JoinError>)> done;
  };

  explicit State(AsyncRuntimeOptions o) : options(o) {}

  const AsyncRuntimeOptions options;
  mutable std::mutex mutex;
  std::condition_variable task_ready;  // workers wait here
  std::condition_variable job_ready;   // idle pool threads wait here
  std::condition_variable quiet;       // shutdown waits here
  bool stopping = false;

  std::deque<std::function<void()>> tasks;
  std::size_t live_workers = 0;
  std::size_t running_tasks = 0;

  std::deque<BlockingJob> jobs;
  std::size_t pool_threads = 0;
  std::size_t idle_pool_threads = 0;
  std::size_t running_jobs = 0;

  std::vector<std::thread> workers;  // joined or detached by shutdown

  // Workers leave only once nothing can post to them any more: no queued task, no queued or
  // running blocking job (whose continuation still has to run).
  bool workers_may_leave() const {
    return stopping && tasks.empty() && jobs.empty() && running_jobs == 0;
  }

  static void worker_loop(const std::shared_ptr<State>& self) {
    name_this_thread(kWorkerThreadName);
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->task_ready.wait(lock, [&] { return !self->tasks.empty() || self->workers_may_leave(); });
      if (self->tasks.empty()) break;
      std::function<void()> task = std::move(self->tasks.front());
      self->tasks.pop_front();
      ++self->running_tasks;
      lock.unlock();
      try {
        task();
      } catch (...) {
        report_panic(kWorkerThreadName, describe_current_exception());
      }
      task = nullptr;  // drop what the task held before taking the lock again
      lock.lock();
      --self->running_tasks;
    }
    --self->live_workers;
    // The next worker may be waiting for the same condition.
    self->task_ready.notify_all();
    self->quiet.notify_all();
  }

  static void pool_loop(const std::shared_ptr<State>& self) {
    name_this_thread(kBlockingThreadName);
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->jobs.empty()) {
        BlockingJob work = std::move(self->jobs.front());
        self->jobs.pop_front();
        ++self->running_jobs;
        lock.unlock();
        std::expected<void, JoinError> outcome;
        try {
          work.job();
        } catch (...) {
          report_panic(kBlockingThreadName, describe_current_exception());
          outcome = std::unexpected(JoinError::Panicked);
        }
        work.job = nullptr;
        auto done = std::move(work.done);
        lock.lock();
        --self->running_jobs;
        self->tasks.push_back([done = std::move(done), outcome]() mutable { done(outcome); });
        self->task_ready.notify_one();
        continue;
      }
      if (self->stopping) break;
      ++self->idle_pool_threads;
      const bool woken = self->job_ready.wait_for(lock, self->options.blocking_keep_alive, [&] {
        return !self->jobs.empty() || self->stopping;
      });
      --self->idle_pool_threads;
      if (!woken) break;  // kept alive long enough without work
    }
    --self->pool_threads;
    self->task_ready.notify_all();
    self->quiet.notify_all();
  }
};

std::shared_ptr<AsyncRuntime> AsyncRuntime::create(AsyncRuntimeOptions options) {
  if (options.worker_threads == 0) options.worker_threads = 1;
  if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
  auto state = std::make_shared<State>(options);
  std::lock_guard lock(state->mutex);
  for (std::size_t i = 0; i < options.worker_threads; ++i) {
    try {
      state->workers.emplace_back([state] { State::worker_loop(state); });
      ++state->live_workers;
    } catch (...) {
      break;  // run with the workers that did start
    }
  }
  if (state->live_workers == 0) return nullptr;
  return std::shared_ptr<AsyncRuntime>(new AsyncRuntime(std::move(state)));
}

AsyncRuntime::AsyncRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

bool AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->task_ready.notify_one();
  return true;
}

void AsyncRuntime::spawn_blocking(std::function<void()> job,
                                  std::function<void(std::expected<void, JoinError>)> done) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    done(std::unexpected(JoinError::Cancelled));
    return;
  }
  state_->jobs.push_back({std::move(job), std::move(done)});
  // A new thread when every existing one is busy: a blocking call must never wait behind
  // another one while the cap allows one more thread.
  if (state_->jobs.size() > state_->idle_pool_threads &&
      state_->pool_threads < state_->options.max_blocking_threads) {
    try {
      std::thread([state = state_] { State::pool_loop(state); }).detach();
      ++state_->pool_threads;
    } catch (...) {
      if (state_->pool_threads == 0) {
        // Nothing could ever run the job: it ends as not run.
        State::BlockingJob orphan = std::move(state_->jobs.back());
        state_->jobs.pop_back();
        lock.unlock();
        orphan.done(std::unexpected(JoinError::Cancelled));
        return;
      }
    }
  }
  lock.unlock();
  state_->job_ready.notify_one();
}

void AsyncRuntime::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping && state_->workers.empty()) return;
    state_->stopping = true;
    // Jobs that never started are cancelled; their continuations run on the workers.
    while (!state_->jobs.empty()) {
      auto done = std::move(state_->jobs.front().done);
      state_->jobs.pop_front();
      state_->tasks.push_back(
          [done = std::move(done)]() mutable { done(std::unexpected(JoinError::Cancelled)); });
    }
    state_->task_ready.notify_all();
    state_->job_ready.notify_all();
    const auto self = std::this_thread::get_id();
    bool on_worker = false;
    for (const auto& worker : state_->workers) on_worker = on_worker || worker.get_id() == self;
    if (!on_worker) {
      state_->quiet.wait_for(lock, grace, [&] {
        return state_->live_workers == 0 && state_->running_jobs == 0;
      });
    }
    workers = std::move(state_->workers);
    state_->workers.clear();
  }
  const bool all_done = [&] {
    std::lock_guard lock(state_->mutex);
    return state_->live_workers == 0;
  }();
  for (auto& worker : workers) {
    if (all_done && worker.get_id() != std::this_thread::get_id()) {
      worker.join();
    } else {
      worker.detach();  // still busy: it holds the state alive and ends on its own
    }
  }
}

std::size_t AsyncRuntime::blocking_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->pool_threads;
}

}  // namespace vellumry::commands

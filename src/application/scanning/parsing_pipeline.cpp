#include "application/scanning/parsing_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace vellumry::application {

ParsingPipeline::ParsingPipeline(std::size_t count, std::size_t workers, std::uint64_t bytes_bound,
                                 Prepare prepare, std::function<void()> waiting_for_bytes, std::size_t ahead)
    : count_(count),
      bytes_bound_(bytes_bound),
      prepare_(std::move(prepare)),
      waiting_for_bytes_(std::move(waiting_for_bytes)),
      prepared_(std::clamp<std::size_t>(ahead, 1, std::max<std::size_t>(count, 1))),
      ready_(prepared_.size(), false),
      room_wake_free_(std::max<std::size_t>(1, prepared_.size() / 8)) {
  if (workers > count) workers = count;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      break;  // the system gave no more threads: those running share the work
    }
  }
}

ParsingPipeline::~ParsingPipeline() {
  stop();
  for (std::thread& thread : threads_) thread.join();
}

void ParsingPipeline::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  workers_wake_.notify_all();
  room_wake_.notify_all();
  writer_wake_.notify_all();
}

PreparedSession ParsingPipeline::take(std::size_t index) {
  if (threads_.empty()) return prepare_(index, {});  // nothing read ahead: no bytes to admit
  std::unique_lock lock(mutex_);
  const std::size_t slot = index % prepared_.size();
  writer_wake_.wait(lock, [&] { return ready_[slot] || broken_; });
  if (!ready_[slot]) {
    PreparedSession failed;
    failed.thrown = broken_;
    return failed;
  }
  ready_[slot] = false;
  taken_ = index + 1;
  // Workers waiting for room are woken once an eighth of the ring is free, not at every slot
  // freed: they then refill it while the writer goes on with what is prepared, and a session
  // costs no wake-up of its own. The ring never empties before it is reached, so none waits past
  // the writer's need. Those waiting for their turn to read are not woken by it.
  if (room_waiters_ > 0 && prepared_.size() - (next_ - taken_) >= room_wake_free_) room_wake_.notify_all();
  return std::move(prepared_[slot]);
}

void ParsingPipeline::stored(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  in_flight_ -= bytes;
  workers_wake_.notify_all();
}

bool ParsingPipeline::admit(std::size_t index, std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  bool told = false;
  while (!stopped_) {
    if (turn_ == index) {
      if (in_flight_ == 0 || in_flight_ + bytes <= bytes_bound_) break;
      if (!told && waiting_for_bytes_) {
        told = true;
        lock.unlock();
        waiting_for_bytes_();
        lock.lock();
        continue;
      }
    }
    workers_wake_.wait(lock);
  }
  if (stopped_) return false;
  in_flight_ += bytes;
  ++turn_;
  workers_wake_.notify_all();
  return true;
}

void ParsingPipeline::pass(std::size_t index) {
  std::unique_lock lock(mutex_);
  workers_wake_.wait(lock, [&] { return stopped_ || turn_ == index; });
  if (stopped_) return;
  ++turn_;
  workers_wake_.notify_all();
}

void ParsingPipeline::work() {
  // Nothing may leave the thread: a session's exception travels to the writer with the session,
  // anything else breaks the pipeline and reaches the writer at its next take.
  try {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        ++room_waiters_;
        room_wake_.wait(lock, [&] { return stopped_ || next_ == count_ || next_ - taken_ < prepared_.size(); });
        --room_waiters_;
        if (stopped_ || next_ == count_) return;
        index = next_++;
        // The last session is claimed: whoever still waits for room has nothing left to claim.
        if (next_ == count_ && room_waiters_ > 0) room_wake_.notify_all();
      }
      bool asked = false;
      const std::function<bool(std::uint64_t)> admit_read = [&](std::uint64_t bytes) {
        asked = true;
        return admit(index, bytes);
      };
      PreparedSession prepared;
      try {
        prepared = prepare_(index, admit_read);
      } catch (...) {
        prepared = PreparedSession{};
        prepared.thrown = std::current_exception();
      }
      // Every session takes its turn, read or not, so later ones are never held up by it.
      if (!asked) pass(index);
      std::lock_guard lock(mutex_);
      prepared_[index % prepared_.size()] = std::move(prepared);
      ready_[index % prepared_.size()] = true;
      writer_wake_.notify_all();
    }
  } catch (...) {
    try {
      std::lock_guard lock(mutex_);
      if (!broken_) broken_ = std::current_exception();
      stopped_ = true;
      workers_wake_.notify_all();
      room_wake_.notify_all();
      writer_wake_.notify_all();
    } catch (...) {
    }
  }
}

}  // namespace vellumry::application

// Prepares the sessions of an indexing pass on worker threads, ahead of the one writer that
// takes them in catalogue order. Reads of source files are admitted in catalogue order, and only
// while the bytes read and not yet stored stay within a bound (a larger file is read alone): the
// session the writer waits for has always been admitted before any later one, so the writer never
// waits on a read that waits on the writer, and memory stays bounded by the bytes in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "application/scanning/session_indexing.hpp"

namespace vellumry::application {

// Sessions prepared and not yet taken by the writer, at most: a write group's worth of small
// sessions, so that the workers go on while the writer commits a group. Each waiting session's
// record holds its path, look and revision (about 0.8 KB beside its rows); one record per session
// of a first scan of 100,000 sessions came to about 78 MB.
inline constexpr std::size_t kSessionsPreparedAhead = 4096;

class ParsingPipeline {
 public:
  // Prepares session `index`; `admit` is its PreparationSeams::admit (empty on the caller's
  // thread).
  using Prepare =
      std::function<PreparedSession(std::size_t index, const std::function<bool(std::uint64_t)>& admit)>;

  // Starts up to `workers` threads over sessions [0, count), which prepare no session `ahead` or
  // more past the next one the writer takes. `waiting_for_bytes`, when set, is called on a worker
  // before it waits for the writer to bring the bytes in flight down.
  ParsingPipeline(std::size_t count, std::size_t workers, std::uint64_t bytes_bound, Prepare prepare,
                  std::function<void()> waiting_for_bytes = {}, std::size_t ahead = kSessionsPreparedAhead);
  ParsingPipeline(const ParsingPipeline&) = delete;
  ParsingPipeline& operator=(const ParsingPipeline&) = delete;
  // Stops the workers after the session each is preparing and waits for them.
  ~ParsingPipeline();

  // Session `index`, once prepared (taken once, in ascending order). Without any worker (the
  // system refused every thread) the caller's thread prepares it.
  PreparedSession take(std::size_t index);
  // The writer is done with `bytes` of admitted source.
  void stored(std::uint64_t bytes);
  // No session is claimed or admitted after this; waits end.
  void stop();

 private:
  void work();
  bool admit(std::size_t index, std::uint64_t bytes);
  void pass(std::size_t index);

  const std::size_t count_;
  const std::uint64_t bytes_bound_;
  const Prepare prepare_;
  const std::function<void()> waiting_for_bytes_;

  std::mutex mutex_;
  // Workers waiting for their turn to read, or for the bytes in flight to come down.
  std::condition_variable workers_wake_;
  // Workers waiting for slots of the ring to come free, and how many.
  std::condition_variable room_wake_;
  std::size_t room_waiters_ = 0;
  std::condition_variable writer_wake_;
  bool stopped_ = false;
  std::size_t next_ = 0;  // the next session a worker claims
  std::size_t taken_ = 0;  // the next session the writer takes
  std::size_t turn_ = 0;  // the next session to be admitted (or to pass without a read)
  std::uint64_t in_flight_ = 0;
  // A ring: session i waits in slot i % its size, which the writer emptied of i - size before
  // a worker could claim i.
  std::vector<PreparedSession> prepared_;
  std::vector<bool> ready_;
  // Free slots of the ring at which the workers waiting for room are woken.
  const std::size_t room_wake_free_;
  std::exception_ptr broken_;  // a worker's failure outside any session

  std::vector<std::thread> threads_;
};

}  // namespace vellumry::application

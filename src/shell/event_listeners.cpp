/*
 * Keeps subscriptions in one map ordered by id, with each method holding the mutex throughout.
 * Lookups return copied ids, so a subscription may already have ended when its id is used.
 */
#include "shell/event_listeners.hpp"

namespace vellumry::shell {

std::uint64_t EventListeners::listen(std::uint64_t page, std::string event) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, Listener{page, std::move(event)});
  return id;
}

void EventListeners::unlisten(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void EventListeners::page_committed(std::uint64_t page) {
  const std::lock_guard lock(mutex_);
  // Tests for a different page, so what the committing load has already subscribed survives.
  std::erase_if(listeners_, [page](const auto& entry) { return entry.second.page != page; });
}

std::vector<std::uint64_t> EventListeners::listeners_of(std::string_view event) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event == event) ids.push_back(id);
  }
  return ids;
}

}  // namespace vellumry::shell

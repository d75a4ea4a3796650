// The page's event subscriptions: each "plugin:event|listen" gets an id under which the shell
// delivers the named application event until the page unlistens it. A subscription belongs to
// the page load that made it; when another load of the view commits, the old page is gone with
// its handlers, and so are its subscriptions, whether or not it unlistened them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::shell {

class EventListeners {
 public:
  // A new subscription of `page` (the load it came from) to `event`; ids start at 1 and are
  // never reused within the process.
  std::uint64_t listen(std::uint64_t page, std::string event);
  // Ends one subscription; an unknown id does nothing.
  void unlisten(std::uint64_t id);
  // `page` has committed: every subscription of an earlier page ends.
  void page_committed(std::uint64_t page);
  // The subscriptions to `event`, ascending by id.
  std::vector<std::uint64_t> listeners_of(std::string_view event) const;

 private:
  struct Listener {
    std::uint64_t page;
    std::string event;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vellumry::shell

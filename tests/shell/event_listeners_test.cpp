// The page's event subscriptions across reloads: a reloaded page subscribes again, and only its
// own subscriptions may receive the event, once each.
#include "shell/event_listeners.hpp"

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

using Ids = std::vector<std::uint64_t>;

TEST(EventListenersTest, EachReloadLeavesOnlyTheNewPagesSubscriptions) {
  EventListeners listeners;
  std::uint64_t page = 1;
  listeners.page_committed(page);
  std::uint64_t status = listeners.listen(page, "updater://status");
  listeners.listen(page, "other://event");
  EXPECT_EQ(listeners.listeners_of("updater://status"), Ids{status});

  // The interface subscribes once per load and never unlistens before a reload.
  for (int reload = 0; reload < 5; ++reload) {
    listeners.page_committed(++page);
    EXPECT_EQ(listeners.listeners_of("updater://status"), Ids{}) << "reload " << reload;
    status = listeners.listen(page, "updater://status");
    EXPECT_EQ(listeners.listeners_of("updater://status"), Ids{status}) << "reload " << reload;
  }
  EXPECT_EQ(listeners.listeners_of("other://event"), Ids{});
}

TEST(EventListenersTest, SubscriptionsOfOnePageStandUntilUnlistened) {
  EventListeners listeners;
  listeners.page_committed(1);
  const auto first = listeners.listen(1, "updater://status");
  const auto second = listeners.listen(1, "updater://status");
  const auto other = listeners.listen(1, "other://event");
  EXPECT_LT(first, second);
  EXPECT_EQ(listeners.listeners_of("updater://status"), (Ids{first, second}));
  EXPECT_EQ(listeners.listeners_of("other://event"), Ids{other});

  listeners.unlisten(first);
  listeners.unlisten(first);
  listeners.unlisten(999);
  EXPECT_EQ(listeners.listeners_of("updater://status"), Ids{second});

  // Ids go on counting across pages: a late unlisten of the old page cannot end a new one.
  listeners.page_committed(2);
  EXPECT_GT(listeners.listen(2, "updater://status"), other);
}

}  // namespace
}  // namespace vellumry::shell

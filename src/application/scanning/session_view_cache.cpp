/*
 * Keeps parsed views in one list behind a mutex, ordered by use: a hit moves its view to the
 * front, and eviction takes from the back. A miss falls through to a fresh parse, whose result
 * replaces an entry with the same session and observation ids. Callers share ownership, so a view
 * dropped from the list lives on while one still holds it.
 */
#include "application/scanning/session_view_cache.hpp"

#include <utility>

namespace vellumry::application {

namespace contracts = domain::contracts;
using contracts::Result;

Result<std::optional<SessionViewCache::View>> SessionViewCache::open(const contracts::SessionId& session_id,
                                                                     const Parse& parse) {
  // Parsed outside the lock: a parse of a long transcript must not hold another viewer's window.
  auto parsed = parse(session_id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!*parsed) {
    std::lock_guard lock(mutex_);
    // The session is unknown now, so its views of every observation go; a failed parse returned
    // earlier and leaves them kept.
    views_.remove_if([&](const View& view) { return view->session.session_id == session_id; });
    return std::optional<View>();
  }
  View view = std::make_shared<const session_library::SessionView>(std::move(**parsed));
  keep(view);
  return std::optional<View>(std::move(view));
}

Result<std::optional<SessionViewCache::View>> SessionViewCache::find(
    const contracts::SessionId& session_id, const contracts::SessionObservationId& observation_id,
    const Parse& parse) {
  {
    std::lock_guard lock(mutex_);
    for (auto at = views_.begin(); at != views_.end(); ++at) {
      if ((*at)->session.session_id == session_id &&
          (*at)->observation.session_observation_id == observation_id) {
        views_.splice(views_.begin(), views_, at);
        return std::optional<View>(views_.front());
      }
    }
  }
  // The inner block has released the mutex by now. `open` locks it again, and it is not recursive.
  return open(session_id, parse);
}

void SessionViewCache::keep(View view) {
  std::lock_guard lock(mutex_);
  views_.remove_if([&](const View& kept) {
    return kept->session.session_id == view->session.session_id &&
           kept->observation.session_observation_id == view->observation.session_observation_id;
  });
  views_.push_front(std::move(view));
  while (views_.size() > capacity_) views_.pop_back();
}

}  // namespace vellumry::application

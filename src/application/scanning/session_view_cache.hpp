// The views of the sessions open in the interface. A long session's list asks for its messages a
// window at a time; each window is cut from the view parsed when the session was opened, not from
// a parse of its whole transcript per window. Few views are kept (one per viewer of the
// interface), each as the compact message list the parse made.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "application/session_library/session_list.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"

namespace vellumry::application {

class SessionViewCache {
 public:
  using View = std::shared_ptr<const session_library::SessionView>;
  // Parses one session afresh: nothing when the index does not know it.
  using Parse = std::function<domain::contracts::Result<std::optional<session_library::SessionView>>(
      const domain::contracts::SessionId&)>;

  // The library's viewer and the search view's each show one session, and each may have looked
  // at it again after a scan (a newer observation, kept beside the one whose windows it shows).
  static constexpr std::size_t kCapacity = 4;

  explicit SessionViewCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // The session parsed afresh and kept, in place of a view kept before of the same observation;
  // a view of another observation of the session stays, for the viewer still showing it.
  domain::contracts::Result<std::optional<View>> open(const domain::contracts::SessionId& session_id,
                                                       const Parse& parse);

  // The kept view of that observation of the session; without one, the session parsed afresh
  // and kept, whichever observation it now is.
  domain::contracts::Result<std::optional<View>> find(
      const domain::contracts::SessionId& session_id,
      const domain::contracts::SessionObservationId& observation_id, const Parse& parse);

 private:
  void keep(View view);

  std::mutex mutex_;
  std::size_t capacity_;
  std::list<View> views_;  // the most recently used first
};

}  // namespace vellumry::application

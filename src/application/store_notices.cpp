/*
 * Keeps notices from the time they are posted until they are taken, with one mutex guarding both
 * lists and the checking flag. A new notice enters two lists: take empties the pending one, while
 * the posted one is kept, so a repeat is dropped even after the first was handed out.
 */
#include "application/store_notices.hpp"

#include <algorithm>

namespace vellumry::application {

using domain::contracts::StructuredError;

void write_json(domain::contracts::JsonTextWriter& writer, const StoreNoticesTaken& taken) {
  writer.begin_object();
  writer.key("checking").boolean(taken.checking);
  writer.key("notices").begin_array();
  for (const StructuredError& notice : taken.notices) domain::contracts::write_json(writer, notice);
  writer.end_array();
  writer.end_object();
}

void StoreNotices::post(const StructuredError& notice) {
  std::lock_guard lock(mutex_);
  const bool told = std::any_of(posted_.begin(), posted_.end(), [&](const StructuredError& earlier) {
    // The message text is not compared, so a repeat that is only worded differently is dropped
    // too.
    return earlier.code == notice.code && earlier.details == notice.details;
  });
  if (told) return;
  posted_.push_back(notice);
  pending_.push_back(notice);
}

void StoreNotices::set_checking(bool checking) {
  std::lock_guard lock(mutex_);
  checking_ = checking;
}

StoreNoticesTaken StoreNotices::take() {
  std::lock_guard lock(mutex_);
  // Flag and list are read under one lock. If the last notice is posted before
  // set_checking(false), no answer with checking false can miss it.
  StoreNoticesTaken taken{checking_, std::move(pending_)};
  pending_.clear();
  return taken;
}

}  // namespace vellumry::application

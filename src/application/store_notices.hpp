// StoreNotices: what the local store has to tell the user beyond an operation's own answer, held
// until the window takes it: an index found damaged and set aside, a damaged state database, a
// page move that failed. The check of both databases runs in the background after every start;
// while it runs the window keeps asking, and each notice is handed out once.
#pragma once

#include <mutex>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"

namespace vellumry::application {

// The answer of take_store_notices: {"checking":..,"notices":[error...]}.
struct StoreNoticesTaken {
  bool checking = false;  // the background check has not ended: more may come
  std::vector<domain::contracts::StructuredError> notices;
};
void write_json(domain::contracts::JsonTextWriter& writer, const StoreNoticesTaken& taken);

class StoreNotices {
 public:
  // From any thread. A notice equal to one posted before (the same code and details) is
  // dropped: the user is told each thing once.
  void post(const domain::contracts::StructuredError& notice);
  void set_checking(bool checking);
  // The notices posted since the last take, oldest first.
  StoreNoticesTaken take();

 private:
  std::mutex mutex_;
  bool checking_ = false;
  std::vector<domain::contracts::StructuredError> pending_;
  std::vector<domain::contracts::StructuredError> posted_;
};

}  // namespace vellumry::application

// The last step of a write through a temporary file in a held folder. The folder may be moved
// meanwhile into one where nothing is ever written (an agent's, the program's own), so the file
// is put at its name only once the folder has been asked, and the folder is asked again once the
// file is there. Found there, our file is taken back and a file it replaced is put back: nothing
// in such a folder is replaced, nor left holding our file.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "domain/contracts/held_folder.hpp"

namespace vellumry::domain::contracts {

// The calls a commit makes, each within one folder; replaceable so that tests can fail a step, or
// move the folder between two steps. Each answers 0, or -1 with errno.
struct CommitCalls {
  // Renames `from` to `to`, replacing what is at `to` only when `replace`; without it EEXIST
  // when `to` exists.
  std::function<int(int folder, const char* from, const char* to, bool replace)> rename;
  // Swaps the entries `a` and `b` (both must exist); EINVAL where the file system cannot.
  std::function<int(int folder, const char* a, const char* b)> exchange;
  std::function<int(int folder, const char* name)> unlink;
  // The kernel's no-replace rename (a hard link, or a check and a rename, where the file system
  // lacks it), its exchange and unlinkat.
  static CommitCalls standard();
};

enum class CommitOutcome {
  Written,
  // Without `replace`, something had taken the name: nothing was replaced.
  TargetAppeared,
  // The folder may not be written (asked before or after the rename): nothing of ours is left
  // there, and nothing there was replaced.
  Refused,
};

struct CommitFailure {
  // Rename: the temporary file could not be put at its name (and has been removed). TakeBack:
  // the folder turned out not writable after the rename, and our file could not be taken back.
  enum class Step { Rename, TakeBack };
  Step step;
  int error;
};

// Puts the file `temporary` of `folder` (made by this write: `ours` is its device and inode) at
// `name`, replacing a file there only when `replace`, while `writable` answers that the folder may
// still be written. A replaced file is swapped out rather than dropped, and removed only once the
// folder has been asked again. The temporary file never outlives the call.
std::expected<CommitOutcome, CommitFailure> commit_temporary(const HeldFolder& folder, const std::string& temporary,
                                                             const std::string& name, FolderIdentity ours,
                                                             bool replace, const std::function<bool()>& writable,
                                                             const CommitCalls& calls = CommitCalls::standard());

}  // namespace vellumry::domain::contracts

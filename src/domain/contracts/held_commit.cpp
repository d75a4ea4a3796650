#include "domain/contracts/held_commit.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellumry::domain::contracts {

namespace {

// A name taken and freed again by others between a failed swap and a no-replace rename is tried
// this many times before the commit gives up.
constexpr int kReplaceAttempts = 4;

// Renames within `folder` without replacing: the kernel's no-replace rename, or a hard link where
// the file system lacks it. EEXIST when the target exists.
int rename_no_replace(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::linkat(folder, from, folder, to, 0) == 0) {
    ::unlinkat(folder, from, 0);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Neither is supported (some removable-media file systems): check, then rename.
  struct stat status;
  if (::fstatat(folder, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(folder, from, folder, to);
}

// Whether `name` in `folder` is the file of that device and inode, not followed if a link.
bool is_entry(int folder, const std::string& name, FolderIdentity identity) {
  struct stat status;
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         FolderIdentity{status.st_dev, status.st_ino} == identity;
}

bool is_folder(int folder, const std::string& name) {
  struct stat status;
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// The temporary file put at `name`: swapped with what is there when replacing (`swapped` then
// says so), else renamed without replacing. 0, or -1 with errno.
int put(int folder, const std::string& temporary, const std::string& name, bool replace, const CommitCalls& calls,
        bool& swapped) {
  swapped = false;
  if (!replace) return calls.rename(folder, temporary.c_str(), name.c_str(), false);
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    if (calls.exchange(folder, temporary.c_str(), name.c_str()) == 0) {
      swapped = true;
      // A folder at the name is never replaced by a file, as a rename would refuse to.
      if (!is_folder(folder, temporary)) return 0;
      if (calls.exchange(folder, temporary.c_str(), name.c_str()) == 0) swapped = false;
      errno = EISDIR;
      return -1;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
      // This file system cannot swap: the replaced file goes at once.
      return calls.rename(folder, temporary.c_str(), name.c_str(), true);
    }
    if (errno != ENOENT) return -1;
    // Nothing to replace: the name is taken without replacing, and swapped after all when it was
    // taken in between.
    if (calls.rename(folder, temporary.c_str(), name.c_str(), false) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

CommitCalls CommitCalls::standard() {
  CommitCalls calls;
  calls.rename = [](int folder, const char* from, const char* to, bool replace) {
    return replace ? ::renameat(folder, from, folder, to) : rename_no_replace(folder, from, to);
  };
  calls.exchange = [](int folder, const char* a, const char* b) {
    return ::renameat2(folder, a, folder, b, RENAME_EXCHANGE);
  };
  calls.unlink = [](int folder, const char* name) { return ::unlinkat(folder, name, 0); };
  return calls;
}

std::expected<CommitOutcome, CommitFailure> commit_temporary(const HeldFolder& held, const std::string& temporary,
                                                             const std::string& name, FolderIdentity ours,
                                                             bool replace, const std::function<bool()>& writable,
                                                             const CommitCalls& calls) {
  const int folder = held.fd();
  // Only our own file is ever removed: whatever else has taken one of its names stays.
  const auto remove_ours = [&](const std::string& entry) {
    if (is_entry(folder, entry, ours)) calls.unlink(folder, entry.c_str());
  };
  if (!writable()) {
    remove_ours(temporary);
    return CommitOutcome::Refused;
  }
  bool swapped = false;
  if (put(folder, temporary, name, replace, calls, swapped) != 0) {
    const int error = errno;
    remove_ours(temporary);
    if (!replace && error == EEXIST) return CommitOutcome::TargetAppeared;
    return std::unexpected(CommitFailure{CommitFailure::Step::Rename, error});
  }
  if (!writable()) {
    // Moved meanwhile where nothing may be written: what was at the name goes back to it.
    if (swapped) {
      if (calls.exchange(folder, temporary.c_str(), name.c_str()) != 0) {
        return std::unexpected(CommitFailure{CommitFailure::Step::TakeBack, errno});
      }
      remove_ours(temporary);
    } else if (is_entry(folder, name, ours) && calls.unlink(folder, name.c_str()) != 0) {
      return std::unexpected(CommitFailure{CommitFailure::Step::TakeBack, errno});
    }
    return CommitOutcome::Refused;
  }
  // The file replaced, swapped out to the temporary name, goes only now.
  if (swapped) calls.unlink(folder, temporary.c_str());
  return CommitOutcome::Written;
}

}  // namespace vellumry::domain::contracts

#include "application/scanning/scan_authorization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellumry::application {

domain::contracts::Result<void> ScanAuthorization::authorize() const {
  // Create-new semantics: the marker is never truncated or replaced, only made when absent. Only
  // the user may read it, like everything else in the data folder.
  const int descriptor = ::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor >= 0) {
    ::close(descriptor);
    return {};
  }
  if (errno == EEXIST) return {};
  const bool no_room = errno == ENOSPC;
  domain::contracts::StructuredError failure(
      "storage.scan_authorization_create_failed", "storage", domain::contracts::ErrorCategory::Storage,
      "Automatic local-session updates could not be enabled", false);
  return std::unexpected(no_room ? domain::contracts::disk_full(std::move(failure)) : std::move(failure));
}

bool ScanAuthorization::make_private() const {
  // Not followed and never waited on: only a regular file of ours is changed.
  const int descriptor = ::open(marker_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return errno == ENOENT;
  struct stat metadata {};
  const bool restricted = ::fstat(descriptor, &metadata) == 0 &&
                          (!S_ISREG(metadata.st_mode) || ::fchmod(descriptor, 0600) == 0);
  ::close(descriptor);
  return restricted;
}

bool ScanAuthorization::is_authorized() const {
  struct stat metadata {};
  return ::stat(marker_path.c_str(), &metadata) == 0;
}

}  // namespace vellumry::application

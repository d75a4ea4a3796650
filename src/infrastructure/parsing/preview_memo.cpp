/*
 * Turns the result of a stat call into the identity by which a later listing recognises a file:
 * its device, inode, size, and times of modification and status change. The overloads that take a
 * path build on the plain one and differ from it only when a fault is injected for that path.
 */
#include "infrastructure/parsing/preview_memo.hpp"

#include "infrastructure/parsing/folder_faults.hpp"

#include <sys/stat.h>

#include <limits>

namespace vellumry::infrastructure::parsing {

namespace {

// Saturating at both ends: a time beyond the year 2262 still gives a stable value.
std::int64_t nanoseconds(const struct timespec& time) {
  // The division gives 9223372036 whole seconds; one less leaves room to add the nanosecond part
  // without overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (time.tv_sec > kLimit) return std::numeric_limits<std::int64_t>::max();
  if (time.tv_sec < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

domain::contracts::FileIdentity file_identity(const struct stat& metadata) {
  domain::contracts::FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(metadata.st_dev);
  identity.inode = static_cast<std::uint64_t>(metadata.st_ino);
  // A negative size counts as 0, since the cast would turn it into a huge length.
  identity.byte_length = metadata.st_size < 0 ? 0 : static_cast<std::uint64_t>(metadata.st_size);
  identity.modified_ns = nanoseconds(metadata.st_mtim);
  identity.changed_ns = nanoseconds(metadata.st_ctim);
  return identity;
}

domain::contracts::FileIdentity file_identity(std::string_view path, const struct stat& metadata) {
  domain::contracts::FileIdentity identity = file_identity(metadata);
  if (injected_file_fault(path) != 0) identity.changed_ns = std::numeric_limits<std::int64_t>::min();
  return identity;
}

domain::contracts::FileIdentity file_identity(const std::filesystem::path& path, const struct stat& metadata) {
  return file_identity(std::string_view(path.native()), metadata);
}

}  // namespace vellumry::infrastructure::parsing

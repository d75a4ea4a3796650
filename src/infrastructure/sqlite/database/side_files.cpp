/*
 * Stateless wrappers over POSIX and Linux file calls that report a failed call through their
 * return value.
 */
#include "infrastructure/sqlite/database/side_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vellumry::infrastructure::sqlite {

std::uint64_t file_bytes(const std::string& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 ? static_cast<std::uint64_t>(metadata.st_size) : 0;
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize, not f_bsize: 1000 blocks of 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
}

bool write_record_whole(const std::filesystem::path& path, const std::string& text) {
  const std::string part = path.string() + ".part";
  // O_TRUNC lets a part file left by an interrupted run be reused.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Some file systems report a failed write only at close, so its result counts before the rename.
  const bool closed = ::close(fd) == 0;
  if (written && closed && ::rename(part.c_str(), path.c_str()) == 0) return true;
  (void)::unlink(part.c_str());
  return false;
}

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These mean the flag is unsupported; any other errno, EEXIST included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  struct stat metadata {};
  // lstat, so that even a dangling link counts as taken.
  if (::lstat(to.c_str(), &metadata) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace vellumry::infrastructure::sqlite

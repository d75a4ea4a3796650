/*
 * Answers two size questions from the system's file and file system records, without opening or
 * reading the file itself.
 */
#include "infrastructure/sqlite/database/file_sizes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace vellumry::infrastructure::sqlite {

std::uint64_t file_bytes(const std::string& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 ? static_cast<std::uint64_t>(metadata.st_size) : 0;
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for root: 1000 blocks
  // of 4096 give 4096000.
  return static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
}

}  // namespace vellumry::infrastructure::sqlite

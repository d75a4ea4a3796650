#include "shell/write_scope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> normal_absolute(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  fs::path normal = path.lexically_normal();
  // "/a/b/" names the same place as "/a/b".
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool is_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

std::string os_error_text(int error) { return std::strerror(error); }

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

void WriteScope::allow_file(const fs::path& path) {
  if (auto normal = normal_absolute(path)) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(*normal));
  }
}

void WriteScope::allow_folder(const fs::path& path, bool recursive) {
  if (auto normal = normal_absolute(path)) {
    std::lock_guard lock(mutex_);
    (recursive ? recursive_folders_ : folders_).push_back(std::move(*normal));
  }
}

bool WriteScope::allows(const fs::path& path) const {
  const auto normal = normal_absolute(path);
  if (!normal) return false;
  std::lock_guard lock(mutex_);
  const auto equal = [&](const fs::path& entry) { return entry == *normal; };
  return std::ranges::any_of(files_, equal) || std::ranges::any_of(folders_, equal) ||
         std::ranges::any_of(recursive_folders_, [&](const fs::path& folder) {
           return equal(folder) || is_below(*normal, folder);
         });
}

std::expected<void, std::string> write_scoped_file(const WriteScope& scope, const fs::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  if (!scope.allows(path)) {
    return std::unexpected("forbidden path: " + path.string() +
                           " is not in the write scope; pick it in a file dialog first");
  }
  const fs::path target = path.lexically_normal();
  std::error_code error;
  if (fs::is_directory(target, error)) return std::unexpected(target.string() + " is a directory");

  std::random_device random;
  const fs::path temporary =
      target.parent_path() /
      ("." + target.filename().string() + ".part-" + std::to_string(random() & 0xffffffu));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("failed to write " + target.string() + ": " + os_error_text(errno));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
    written = std::unexpected(os_error_text(errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected("failed to write " + target.string() + ": " + written.error());
  }
  return {};
}

}  // namespace vellumry::shell

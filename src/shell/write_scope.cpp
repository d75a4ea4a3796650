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

// Where `path` really lies: its links followed as far as they exist, the rest kept as written.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  if (error || real.empty()) return path;
  if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
  return real;
}

bool is_at_or_below(const fs::path& path, const fs::path& folder) { return path == folder || is_below(path, folder); }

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

void WriteScope::protect_folder(const fs::path& folder) {
  if (auto normal = normal_absolute(folder)) {
    std::lock_guard lock(mutex_);
    protected_.push_back(std::move(*normal));
  }
}

std::optional<fs::path> WriteScope::protected_folder_of(const fs::path& path) const {
  const auto normal = normal_absolute(path);
  if (!normal) return std::nullopt;
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(mutex_);
    folders = protected_;
  }
  // Links are resolved at every check, not once: a folder may be made, or a link changed,
  // after it was protected.
  const fs::path real = resolved(*normal);
  for (const auto& folder : folders) {
    if (is_at_or_below(*normal, folder) || is_at_or_below(real, resolved(folder))) return folder;
  }
  return std::nullopt;
}

bool WriteScope::allows_folder(const fs::path& folder) const {
  const auto normal = normal_absolute(folder);
  if (!normal || protected_folder_of(*normal)) return false;
  std::lock_guard lock(mutex_);
  const auto equal = [&](const fs::path& entry) { return entry == *normal; };
  return std::ranges::any_of(folders_, equal) || std::ranges::any_of(recursive_folders_, equal);
}

bool WriteScope::allows(const fs::path& path) const {
  const auto normal = normal_absolute(path);
  if (!normal || protected_folder_of(*normal)) return false;
  std::lock_guard lock(mutex_);
  const auto equal = [&](const fs::path& entry) { return entry == *normal; };
  return std::ranges::any_of(files_, equal) || std::ranges::any_of(folders_, equal) ||
         std::ranges::any_of(recursive_folders_, [&](const fs::path& folder) {
           return equal(folder) || is_below(*normal, folder);
         });
}

domain::contracts::StructuredError protected_target_error(const fs::path& folder) {
  return domain::contracts::StructuredError(
             "application.export_target_protected", "application",
             domain::contracts::ErrorCategory::Permission,
             "Exports cannot be written into Vellumry's own folders or an agent's folders", false)
      .with_detail("protected_folder", folder.string());
}

domain::contracts::StructuredError folder_not_chosen_error() {
  return domain::contracts::StructuredError(
      "application.batch_export_directory_not_chosen", "application",
      domain::contracts::ErrorCategory::Permission,
      "The batch export output directory must be chosen in the folder dialog", false);
}

std::vector<fs::path> agent_folders(std::span<const fs::path> read_folders, const fs::path& home) {
  const fs::path home_normal = normal_absolute(home).value_or(home);
  std::vector<fs::path> folders;
  for (const auto& read : read_folders) {
    const auto normal = normal_absolute(read);
    if (!normal) continue;
    const fs::path parent = normal->parent_path();
    const bool parent_too_wide = parent == *normal || is_at_or_below(home_normal, parent);
    fs::path folder = parent_too_wide ? *normal : parent;
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
  }
  return folders;
}

std::expected<void, std::string> write_scoped_file(const WriteScope& scope, const fs::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  if (const auto folder = scope.protected_folder_of(path)) {
    return std::unexpected("forbidden path: " + path.string() + " lies inside " + folder->string() +
                           ", which holds Vellumry's or an agent's own files and is never written");
  }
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

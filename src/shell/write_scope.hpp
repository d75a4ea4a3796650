// The file-system plug-in's write scope: the page may write a file only at a path the user
// picked in a native dialog during this run. A picked save path admits that file; a picked
// folder admits the folder itself, and with recursive access everything below it. The scope
// starts empty and is never kept across runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vellumry::shell {

class WriteScope {
 public:
  void allow_file(const std::filesystem::path& path);
  void allow_folder(const std::filesystem::path& path, bool recursive);

  // Only absolute paths can be admitted; ".." and "." are resolved lexically first, so a
  // path cannot climb out of a folder it names.
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> recursive_folders_;
};

// Writes `bytes` to `path` when the scope admits it: into a temporary file beside the target,
// then renamed over it, so a failed write never leaves a truncated file behind. The error is the
// text the page shows.
std::expected<void, std::string> write_scoped_file(const WriteScope& scope,
                                                   const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace vellumry::shell

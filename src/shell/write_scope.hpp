// The file-system plug-in's write scope: the page may write a file only at a path the user
// picked in a native dialog during this run. A picked save path admits that file; a picked
// folder admits the folder itself, and with recursive access everything below it. A file picked
// to open is picked for reading and admits nothing. The scope starts empty and is never kept
// across runs.
//
// Some folders are never written, whatever was picked: the program's own (its databases, the
// web view's storage) and the agents' (their transcripts and settings). A path inside one of
// them, also one that reaches it through a symbolic link, is refused at the dialog and again at
// the write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/contracts/error.hpp"

namespace vellumry::shell {

class WriteScope {
 public:
  void allow_file(const std::filesystem::path& path);
  void allow_folder(const std::filesystem::path& path, bool recursive);
  void protect_folder(const std::filesystem::path& folder);

  // Only absolute paths can be admitted; ".." and "." are resolved lexically first, so a
  // path cannot climb out of a folder it names. A protected path is never admitted.
  bool allows(const std::filesystem::path& path) const;

  // Whether `folder` itself was picked in the folder dialog (the place a batch export writes
  // into), whatever its access below.
  bool allows_folder(const std::filesystem::path& folder) const;

  // The protected folder that holds `path` (or is it), when there is one. Symbolic links of
  // the path and of the protected folders are followed as far as they exist.
  std::optional<std::filesystem::path> protected_folder_of(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> recursive_folders_;
  std::vector<std::filesystem::path> protected_;
};

// "application.export_target_protected": the user picked a place inside a protected folder.
domain::contracts::StructuredError protected_target_error(const std::filesystem::path& folder);
// "application.batch_export_directory_not_chosen": a batch export names a folder that was not
// picked in the folder dialog during this run.
domain::contracts::StructuredError folder_not_chosen_error();

// The folder an agent keeps its files in, for each folder of it that we read: the parent
// (~/.codex for ~/.codex/sessions), or the read folder itself where the parent is the home
// folder or above it.
std::vector<std::filesystem::path> agent_folders(std::span<const std::filesystem::path> read_folders,
                                                 const std::filesystem::path& home);

// Writes `bytes` to `path` when the scope admits it: into a temporary file beside the target,
// then renamed over it, so a failed write never leaves a truncated file behind. The error is the
// text the page shows.
std::expected<void, std::string> write_scoped_file(const WriteScope& scope,
                                                   const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace vellumry::shell

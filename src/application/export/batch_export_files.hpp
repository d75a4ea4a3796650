// Internal to the batch export: numbered names for keep_both and for names repeated within a
// batch, and the write of one file through a hidden temporary file renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "application/export/batch_export.hpp"

namespace vellumry::application {

inline constexpr std::uint32_t kFirstKeepBothNumber = 2;
inline constexpr std::uint32_t kLastKeepBothNumber = 10000;

// Whether anything (a file, a folder, a symbolic link, dangling or not) has this name.
bool path_entry_exists(const std::filesystem::path& path);
// The same for the entry `name` of a held folder.
bool entry_exists(const contracts::HeldFolder& folder, const std::string& name);

// "{stem} ({n}).{extension}" beside `target` for the first n from 2 to 10000 whose name is not
// `taken` (by default: free in the folder).
std::optional<std::filesystem::path> first_free_numbered_name(
    const std::filesystem::path& target,
    const std::function<bool(const std::filesystem::path&)>& taken = path_entry_exists);

// The names one batch has given its sessions. Two sessions of a batch often share a file name
// (every untitled one is "conversation.md"); a later one must never replace, nor be skipped
// because of, the file of an earlier one, so it takes the next numbered name instead.
class BatchNames {
 public:
  // `named` when the batch has not given it, else the first numbered name of it that the batch
  // has not given; none after 10000.
  std::optional<std::filesystem::path> unique(const std::filesystem::path& named) const;
  bool given(const std::filesystem::path& path) const { return given_.contains(path); }
  void give(const std::filesystem::path& path) { given_.insert(path); }

 private:
  std::set<std::filesystem::path> given_;
};

// ".{file name}.part-{process id}-{random part}" in the target's folder.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::uint64_t process_id,
                                         std::string_view random_part);

enum class CommitResult {
  Written,
  // Without replace_existing: something took the target's name after it was found free; the
  // temporary file has been removed and nothing was replaced.
  TargetAppeared,
};

// Writes `content` to a new temporary file of a fresh random name (created exclusively, never
// through a link, readable by the user alone while written, then given the mode the umask gives
// new files), then renames it to the file name of `target` (replacing what is there only when
// `replace_existing`). Both are made in `folder`, through its handle, whatever its name leads to
// by then. A failure removes the temporary file, if one was created, and is an io_error of
// "application.batch_export_write_failed" or "application.batch_export_commit_failed".
// `writable`, when given, is asked just before the rename and again after it: its refusal is the
// error, and a file that landed in the folder meanwhile is taken back (with the reason it could
// not be, as "io_reason", when that failed), a file it replaced put back.
contracts::Result<CommitResult> write_through_temporary(
    const contracts::HeldFolder& folder, const std::filesystem::path& target, std::span<const std::uint8_t> content,
    bool replace_existing, const BatchFileCalls& calls = BatchFileCalls::standard(),
    const std::function<contracts::Result<void>()>& writable = {});
// The same into the folder `target` lies in, opened for this write.
contracts::Result<CommitResult> write_through_temporary(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> content,
                                                        bool replace_existing,
                                                        const BatchFileCalls& calls = BatchFileCalls::standard());

}  // namespace vellumry::application

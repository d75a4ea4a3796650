// Internal to the batch export: numbered names for keep_both and the write of one file through a
// hidden temporary file renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "application/export/batch_export.hpp"

namespace vellumry::application {

inline constexpr std::uint32_t kFirstKeepBothNumber = 2;
inline constexpr std::uint32_t kLastKeepBothNumber = 10000;

// Whether anything (a file, a folder, a symbolic link, dangling or not) has this name.
bool path_entry_exists(const std::filesystem::path& path);

// "{stem} ({n}).{extension}" beside `target` for the first n from 2 to 10000 that is free.
std::optional<std::filesystem::path> first_free_numbered_name(const std::filesystem::path& target);

// ".{file name}.part-{process id}" in the target's folder.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::uint64_t process_id);

enum class CommitResult {
  Written,
  // Without replace_existing: something took the target's name after it was found free; the
  // temporary file has been removed and nothing was replaced.
  TargetAppeared,
};

// Writes `content` to the temporary file, then renames it to `target` (replacing what is there
// only when `replace_existing`). A failure removes the temporary file and is an io_error of
// "application.batch_export_write_failed" or "application.batch_export_commit_failed".
contracts::Result<CommitResult> write_through_temporary(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> content,
                                                        bool replace_existing);

}  // namespace vellumry::application

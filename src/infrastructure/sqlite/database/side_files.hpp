// The small file work beside the databases: how large a file is, how much room its folder's disk
// has left for us, the short records kept beside the databases, and the renames that keep a file
// aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vellumry::infrastructure::sqlite {

// The size of the file at `path` (links followed); 0 when there is none or it cannot be read.
std::uint64_t file_bytes(const std::string& path);

// The bytes an unprivileged writer may still use on the disk holding `folder`; nullopt when the
// file system cannot say.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// Writes `text` to `path` whole or not at all (a file beside it, then renamed over it), 0600 and
// never through a link: a record cut short must not read as one. False when it was not written.
bool write_record_whole(const std::filesystem::path& path, const std::string& text);

// rename(2) that never replaces what lies at `to` (a kept copy of an earlier start, above all):
// 0, or the errno; EEXIST when `to` is taken. On a file system that cannot refuse atomically,
// `to` is looked at first.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vellumry::infrastructure::sqlite

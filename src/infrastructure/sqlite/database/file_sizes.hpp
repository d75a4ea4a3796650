// The sizes the store's file work weighs against each other: how large a file is, and how much
// room its folder's disk has left for us.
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

}  // namespace vellumry::infrastructure::sqlite

// The mounts of this process as the kernel lists them in /proc/self/mountinfo. A bind mount shows
// a folder of a file system somewhere else; walking up from inside it by ".." leaves it at its
// mount point, not at the folder it shows, so only the table tells where it really lies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::shell {

struct MountEntry {
  std::uint64_t id = 0;
  dev_t device = 0;                   // of the file system it shows
  std::filesystem::path root;         // the folder of that file system it shows ("/": all of it)
  std::filesystem::path mount_point;  // where it shows it
  std::string type;                   // "ext4", "fuse.bindfs", ...
  std::string source;                 // what was mounted, as the file system names it
};

// The entries of a mountinfo text, in its order; EINVAL when a line cannot be read.
std::expected<std::vector<MountEntry>, int> parse_mountinfo(std::string_view text);

// The text of /proc/self/mountinfo, or the errno of reading it.
std::expected<std::string, int> read_mountinfo();

// The id of the mount that the folder open as `fd` lies on, as the table lists it.
std::expected<std::uint64_t, int> mount_id_of(int fd);

// The entry of mount `id`, when the table lists it.
const MountEntry* find_mount(const std::vector<MountEntry>& mounts, std::uint64_t id);

}  // namespace vellumry::shell

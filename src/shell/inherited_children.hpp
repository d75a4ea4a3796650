// The child processes a start finds already there. A restart replaces the program's image in the
// same process, and the processes the image before started (WebKit's web and network processes)
// stay its children: nothing in the new image knows them, so when they end no one would collect
// their exit and they would stay behind as zombies. The shell watches exactly these and collects
// each when it ends; children started later belong to whoever started them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vellumry::shell {

// The parent process id in the text of a /proc/<pid>/stat file: the field after the state,
// which follows the command name in parentheses (the name itself may hold spaces and ')').
std::optional<pid_t> parent_in_stat(std::string_view stat);

// The processes whose parent is `parent`, ascending, read from `proc_root` (the proc file
// system); a process that ends while it is read is left out.
std::vector<pid_t> child_processes(pid_t parent, const std::filesystem::path& proc_root = "/proc");

}  // namespace vellumry::shell

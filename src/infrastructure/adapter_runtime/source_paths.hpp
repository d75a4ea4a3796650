// Path rules shared by the adapters' file selection: extension tests, the path of a file below
// the root, and the relative path of a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumry::infrastructure::adapter_runtime {

// The "relative_path" that names the root folder itself in an error about it, as the paths below
// it name files and folders in theirs.
inline constexpr std::string_view kRootRelativePath = ".";

// True when the path names a regular file, following symbolic links.
bool is_regular_file_following_links(const std::filesystem::path& path);

// The text after the last full stop of the file name, when the name has one that does not
// lead it ("a.jsonl" has "jsonl"; ".jsonl" and "a" have none). Compare it exactly.
std::optional<std::string_view> file_extension(const std::filesystem::path& path);
std::optional<std::string_view> file_extension(std::string_view path);

// The bytes of `path` below `root`, or nothing when it does not lie below it. Discovery joins the
// root with the path below it, so the root is a textual prefix of every path it returns.
std::optional<std::string_view> path_below_root(const std::filesystem::path& root,
                                                const std::filesystem::path& path);
std::optional<std::string_view> path_below_root(std::string_view root, std::string_view path);

// A file's relative path as text (invalid UTF-8 replaced by U+FFFD): its file name when the root
// is the file itself (`fallback_name` when the path has none), else its path below the root, or
// the whole path when it does not lie below the root.
std::string relative_path_text(const std::filesystem::path& root,
                               const std::filesystem::path& path,
                               std::string_view fallback_name);
// The same, with whether the root is a regular file (following links) already known: a listing
// names every file it found below one root, and asks the root only once.
std::string relative_path_text(const std::filesystem::path& root, bool root_is_file,
                               const std::filesystem::path& path, std::string_view fallback_name);
// The same for a path given as text, parsed as a path only when the root is the file itself.
std::string relative_path_text(const std::filesystem::path& root, bool root_is_file,
                               std::string_view path, std::string_view fallback_name);

}  // namespace vellumry::infrastructure::adapter_runtime

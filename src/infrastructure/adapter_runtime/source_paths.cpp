/*
 * Answers path questions on the text of a path, asking the file system only whether a path is a
 * regular file. The relative_path_text overloads form a chain: the first finds out whether the
 * root is a file, and the other two hand over to each other by that flag, so each case ends after
 * at most one hand-over. Returned views point into the caller's path or text and must not outlive
 * it.
 */
#include "infrastructure/adapter_runtime/source_paths.hpp"

#include <sys/stat.h>

#include "infrastructure/adapter_runtime/text.hpp"

namespace vellumry::infrastructure::adapter_runtime {

// A failing stat, as for a missing file or a dangling link, counts as "not a regular file"; the
// reason is not reported.
bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode);
}

std::optional<std::string_view> file_extension(const std::filesystem::path& path) {
  return file_extension(std::string_view(path.native()));
}

std::optional<std::string_view> file_extension(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // ".." needs its own test because its last dot is at index 1, not 0. A name ending in a dot,
  // such as "a.", has an extension that is present but empty.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> path_below_root(const std::filesystem::path& root,
                                                const std::filesystem::path& path) {
  return path_below_root(std::string_view(root.native()), std::string_view(path.native()));
}

std::optional<std::string_view> path_below_root(std::string_view root_text, std::string_view path_text) {
  if (root_text.empty() || !path_text.starts_with(root_text)) return std::nullopt;
  std::string_view rest = path_text.substr(root_text.size());
  if (root_text.back() != '/') {
    // Demands a separator at the boundary: below root "/a/b", the path "/a/bc" leaves "c" and is
    // refused, while "/a/b/c" gives "c". The root itself without a trailing slash is not below the
    // root either.
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  return rest;
}

std::string relative_path_text(const std::filesystem::path& root,
                               const std::filesystem::path& path,
                               std::string_view fallback_name) {
  return relative_path_text(root, is_regular_file_following_links(root), path, fallback_name);
}

std::string relative_path_text(const std::filesystem::path& root, bool root_is_file,
                               const std::filesystem::path& path, std::string_view fallback_name) {
  if (root_is_file) {
    if (!path.has_filename()) return std::string(fallback_name);
    return lossy_path_text(path.filename());
  }
  return relative_path_text(root, false, std::string_view(path.native()), fallback_name);
}

std::string relative_path_text(const std::filesystem::path& root, bool root_is_file,
                               std::string_view path, std::string_view fallback_name) {
  if (root_is_file) return relative_path_text(root, true, std::filesystem::path(path), fallback_name);
  if (const auto relative = path_below_root(std::string_view(root.native()), path)) {
    return lossy_utf8(*relative);
  }
  return lossy_utf8(path);
}

}  // namespace vellumry::infrastructure::adapter_runtime

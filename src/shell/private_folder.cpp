/*
 * Creates folders with access for their owner alone and restricts an existing tree in the same
 * way. make_folder_private first has create_private_folders make what is missing, then restricts
 * the folder itself, then walks everything below it. Failures up to the start of the walk are
 * returned; later ones are passed over.
 */
#include "shell/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vellumry::shell {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kPrivateFolder = fs::perms::owner_all;
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

std::expected<void, std::string> create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code error;
  // Climbs from the folder to its nearest existing ancestor. With only "/a" present, "/a/b/c"
  // collects "/a/b/c" and "/a/b"; the reverse loop below then makes "/a/b" first.
  for (fs::path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
    if (!at.has_filename()) {
      // The parent of "/" is "/" again, so the climb must stop here.
      if (at == at.root_path()) break;
      continue;  // "/a/b/" names "/a/b"
    }
    // The link itself is examined, so a dangling link counts as existing.
    if (fs::symlink_status(at, error).type() != fs::file_type::not_found) break;
    missing.push_back(at);
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    // The umask may take bits away but never adds any: 0700 or less from the start.
    if (::mkdir(at->c_str(), 0700) != 0) {
      // Saved at once, since later calls may overwrite errno.
      const int reason = errno;
      // Skipping the rest leaves that folder's modes alone.
      if (reason == EEXIST && fs::is_directory(*at, error)) continue;  // made by someone else meanwhile
      return std::unexpected(at->string() + ": " + std::generic_category().message(reason));
    }
    // Restores owner bits the umask may have removed.
    fs::permissions(*at, kPrivateFolder, fs::perm_options::replace, error);
  }
  return {};
}

std::expected<void, std::string> make_folder_private(const fs::path& folder) {
  const auto failed = [&folder](const std::error_code& error) {
    return std::unexpected(folder.string() + ": " + error.message());
  };
  std::error_code error;
  if (auto made = create_private_folders(folder); !made) return std::unexpected(made.error());
  // A link in the folder's place would make us restrict whatever it points to.
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) {
    return failed(error ? error : std::make_error_code(std::errc::not_a_directory));
  }
  fs::permissions(folder, kPrivateFolder, fs::perm_options::replace, error);
  if (error) return failed(error);

  fs::recursive_directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return failed(error);
  for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    // A separate error code keeps one unchangeable entry from ending the walk.
    std::error_code ignored;
    const fs::file_type type = entries->symlink_status(ignored).type();
    if (type == fs::file_type::directory) {
      // Set before the iterator advances into the folder, so one its owner could not read becomes
      // readable in time.
      fs::permissions(entries->path(), kPrivateFolder, fs::perm_options::replace, ignored);
    } else if (type == fs::file_type::regular) {
      fs::permissions(entries->path(), kPrivateFile, fs::perm_options::replace, ignored);
    }
  }
  return {};
}

}  // namespace vellumry::shell

#include "shell/private_folder.hpp"

#include <system_error>

namespace vellumry::shell {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kPrivateFolder = fs::perms::owner_all;
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

std::expected<void, std::string> make_folder_private(const fs::path& folder) {
  const auto failed = [&folder](const std::error_code& error) {
    return std::unexpected(folder.string() + ": " + error.message());
  };
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return failed(error);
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
    std::error_code ignored;
    const fs::file_type type = entries->symlink_status(ignored).type();
    if (type == fs::file_type::directory) {
      fs::permissions(entries->path(), kPrivateFolder, fs::perm_options::replace, ignored);
    } else if (type == fs::file_type::regular) {
      fs::permissions(entries->path(), kPrivateFile, fs::perm_options::replace, ignored);
    }
  }
  return {};
}

}  // namespace vellumry::shell

/*
 * Opens folders and wraps each descriptor together with the device and inode read from it. The
 * three ways in, by path, by subfolder name and by "..", all end in hold(), which checks the
 * descriptor and takes ownership. Errors travel as errno values.
 */
#include "domain/contracts/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vellumry::domain::contracts {

namespace {

// O_PATH: the handle names the folder and can anchor the *at calls, but reads and writes
// nothing itself, so holding one needs no read permission on the folder.
constexpr int kHoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

HeldFolder::Handle::~Handle() {
  if (fd >= 0) ::close(fd);
}

std::expected<HeldFolder, int> HeldFolder::hold(int fd) {
  // Relies on errno still being that of the open call made for the argument.
  if (fd < 0) return std::unexpected(errno);
  // Owned from here on, so the error returns below close the descriptor too.
  auto handle = std::make_shared<const Handle>(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) return std::unexpected(errno);
  if (!S_ISDIR(status.st_mode)) return std::unexpected(ENOTDIR);
  return HeldFolder(std::move(handle), FolderIdentity{status.st_dev, status.st_ino});
}

std::expected<HeldFolder, int> HeldFolder::open(const std::filesystem::path& path) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  return hold(::open(path.c_str(), kHoldFlags));
}

std::expected<HeldFolder, int> HeldFolder::open_subfolder(std::string_view name) const {
  if (!is_single_component(name)) return std::unexpected(EINVAL);
  const std::string component(name);
  return hold(::openat(fd(), component.c_str(), kHoldFlags | O_NOFOLLOW));
}

std::expected<HeldFolder, int> HeldFolder::parent() const { return hold(::openat(fd(), "..", kHoldFlags)); }

bool HeldFolder::removed() const {
  struct stat status;
  // A removed folder still answers fstat through the handle, but with no links left.
  return ::fstat(fd(), &status) != 0 || status.st_nlink == 0;
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace vellumry::domain::contracts

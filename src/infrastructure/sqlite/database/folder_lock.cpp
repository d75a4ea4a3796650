/*
 * Turns an open descriptor into ownership of the data folder: acquire opens the lock file and
 * takes flock on it, and the object then carries that descriptor until release, destruction or a
 * move. A descriptor of -1 means that nothing is held, so every path that gives one up checks for
 * it.
 */
#include "infrastructure/sqlite/database/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vellumry::infrastructure::sqlite {
namespace {

using domain::contracts::ErrorCategory;
using domain::contracts::StructuredError;

StructuredError lock_failed(int error) {
  StructuredError failure("storage.data_folder_lock_failed", "storage",
                          error == EACCES || error == EPERM ? ErrorCategory::Permission : ErrorCategory::Io,
                          "The application data folder could not be locked", true);
  return failure;
}

}  // namespace

domain::contracts::Result<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDataFolderLockFile;
  int fd = -1;
  do {
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and with it the
    // lock. O_NOFOLLOW makes the open fail when the name is a symbolic link.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(lock_failed(errno));
  // A lock belongs to the open file description, so even a second open in this process is
  // refused; the kernel drops it when the process ends, however it ends.
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected(StructuredError(
          "storage.data_folder_in_use", "storage", ErrorCategory::Storage,
          "Another Vellumry instance is already using the application data folder", false));
    }
    return std::unexpected(lock_failed(error));
  }
  return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() { release(); }

void DataFolderLock::release() noexcept {
  // fd_ becomes -1 before the close, so a later release or the destructor cannot close a number
  // the system has since given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vellumry::infrastructure::sqlite

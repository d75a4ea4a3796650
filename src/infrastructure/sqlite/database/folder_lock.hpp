// One process per data folder: an exclusive advisory lock (flock) on a file in the folder, held
// for as long as the lock object lives. Two processes writing one store would each believe their
// runs and catalogues are the only ones; the second one is refused at start instead.
#pragma once

#include <filesystem>
#include <string_view>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::sqlite {

inline constexpr std::string_view kDataFolderLockFile = "vellumry.lock";

class DataFolderLock {
 public:
  // Creates `kDataFolderLockFile` in `data_dir` when needed and locks it without waiting. Fails
  // with "storage.data_folder_in_use" when another open lock holds it (another instance, or
  // another lock object of this process), and with "storage.data_folder_lock_failed" when the
  // file cannot be opened or locked.
  static domain::contracts::Result<DataFolderLock> acquire(const std::filesystem::path& data_dir);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();  // closing the file releases the lock; the file itself stays

  // Releases the lock now, before the object goes (a restart by exec keeps the process, and
  // the new start must find the folder free). Later calls do nothing.
  void release() noexcept;

 private:
  explicit DataFolderLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vellumry::infrastructure::sqlite

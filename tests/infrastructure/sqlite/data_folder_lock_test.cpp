/*
 * Tests that a data folder has one lock holder at a time, whether the rival is another process or
 * the same one. Each test gets an empty folder of its own, and a forked child reports through its
 * exit status whether it could take the lock. Failures are told apart by error code: a held lock
 * is one, an unusable lock file another.
 */
#include "infrastructure/sqlite/database/folder_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace vellumry::infrastructure::sqlite {
namespace {

namespace fs = std::filesystem;

class DataFolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vellumry-lock-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Whether a separate process could take the lock now (its exit status tells).
  bool another_process_can_lock() {
    const pid_t child = ::fork();
    // _exit ends the child here; returning would run the rest of the test and TearDown in it,
    // deleting the parent's folder. A lock the child gets ends with its process.
    if (child == 0) _exit(DataFolderLock::acquire(dir_).has_value() ? 0 : 3);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path dir_;
};

TEST_F(DataFolderLockTest, OneHolderAtATimeAcrossProcessesAndWithinOne) {
  {
    auto held = DataFolderLock::acquire(dir_);
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    EXPECT_TRUE(fs::is_regular_file(dir_ / "vellumry.lock"));
    EXPECT_FALSE(another_process_can_lock());

    // The same process is refused too, which POSIX record locks (fcntl) alone would not do.
    auto second = DataFolderLock::acquire(dir_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, "storage.data_folder_in_use");
    EXPECT_EQ(second.error().component, "storage");
    EXPECT_EQ(second.error().message, "Another Vellumry instance is already using the application data folder");

    // Moving the lock keeps it held.
    DataFolderLock moved = std::move(*held);
    EXPECT_FALSE(another_process_can_lock());
  }
  // Released with its owner; the file stays for the next instance.
  EXPECT_TRUE(another_process_can_lock());
  EXPECT_TRUE(DataFolderLock::acquire(dir_).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "vellumry.lock"));
}

TEST_F(DataFolderLockTest, AFolderThatCannotHoldTheFileIsALockFailure) {
  auto missing = DataFolderLock::acquire(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "storage.data_folder_lock_failed");
  EXPECT_EQ(missing.error().category, domain::contracts::ErrorCategory::Io);
  // A symbolic link in place of the lock file is not followed.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "vellumry.lock");
  auto linked = DataFolderLock::acquire(dir_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, "storage.data_folder_lock_failed");
  // The link dangles, so opening through it with creation would have made this target; its absence
  // shows the link was not followed.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite

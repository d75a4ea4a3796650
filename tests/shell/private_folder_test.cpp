// A folder the web engine writes to, made private: the folder and its folders 0700, its files
// 0600, links left alone, whatever modes an earlier start left behind.
#include "shell/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

void write_file(const fs::path& path, unsigned mode) {
  std::ofstream(path) << "data";
  ::chmod(path.c_str(), mode);
}

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vellumry-private-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrivateFolderTest, CreatesAMissingFolderPrivate) {
  const fs::path folder = root_ / "share" / "vellumry";
  ASSERT_TRUE(make_folder_private(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

// The XDG rule for folders made under the home: every missing one 0700, those that exist kept.
TEST_F(PrivateFolderTest, MakesEveryMissingFolderAboveItPrivateAndKeepsThoseThatExist) {
  ::chmod(root_.c_str(), 0755);
  const fs::path folder = root_ / ".local" / "share" / "com.vellumry.desktop";
  ASSERT_TRUE(create_private_folders(folder));
  for (const auto& made : {root_ / ".local", root_ / ".local" / "share", folder}) EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(mode_of(root_), 0755u);

  ::chmod((root_ / ".local").c_str(), 0755);
  ASSERT_TRUE(make_folder_private((root_ / ".local" / "share" / "vellumry").string() + "/"));
  EXPECT_EQ(mode_of(root_ / ".local"), 0755u);
  EXPECT_EQ(mode_of(root_ / ".local" / "share" / "vellumry"), 0700u);

  // A file in the way: the error names where it stopped, and nothing below it is made.
  write_file(root_ / ".cache", 0644);
  const auto blocked = create_private_folders(root_ / ".cache" / "vellumry");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find(".cache"), std::string::npos) << blocked.error();
}

TEST_F(PrivateFolderTest, RestrictsEverythingAnEarlierStartLeftOpen) {
  const fs::path folder = root_ / "vellumry";
  fs::create_directories(folder / "storage" / "deeper");
  for (const auto& dir : {folder, folder / "storage", folder / "storage" / "deeper"}) ::chmod(dir.c_str(), 0755);
  write_file(folder / "hsts-storage.sqlite", 0644);
  write_file(folder / "storage" / "salt", 0666);
  write_file(folder / "storage" / "deeper" / "entry", 0604);

  // A link inside points out of the folder: neither it nor what it names may change.
  const fs::path outside = root_ / "outside";
  write_file(outside, 0644);
  fs::create_symlink(outside, folder / "storage" / "link");
  fs::create_directory_symlink(root_, folder / "folder-link");
  ::chmod(root_.c_str(), 0755);

  ASSERT_TRUE(make_folder_private(folder));
  for (const auto& dir : {folder, folder / "storage", folder / "storage" / "deeper"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  for (const auto& file : {folder / "hsts-storage.sqlite", folder / "storage" / "salt",
                           folder / "storage" / "deeper" / "entry"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(mode_of(root_), 0755u);
}

TEST_F(PrivateFolderTest, RefusesWhatIsNotAFolder) {
  write_file(root_ / "file", 0644);
  EXPECT_FALSE(make_folder_private(root_ / "file"));
  EXPECT_EQ(mode_of(root_ / "file"), 0644u);

  // A link in the folder's place is refused too, not followed.
  fs::create_directory(root_ / "target");
  ::chmod((root_ / "target").c_str(), 0755);
  fs::create_directory_symlink(root_ / "target", root_ / "vellumry");
  const auto refused = make_folder_private(root_ / "vellumry");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find((root_ / "vellumry").string()), std::string::npos) << refused.error();
  EXPECT_EQ(mode_of(root_ / "target"), 0755u);
}

}  // namespace
}  // namespace vellumry::shell

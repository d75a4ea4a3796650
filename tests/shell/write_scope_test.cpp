#include "shell/write_scope.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;

class WriteScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vellumry-scope-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "picked");
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

  fs::path root_;
};

TEST_F(WriteScopeTest, StartsEmptyAndAdmitsOnlyWhatWasPicked) {
  WriteScope scope;
  const fs::path file = root_ / "export.md";
  EXPECT_FALSE(scope.allows(file));
  scope.allow_file(file);
  EXPECT_TRUE(scope.allows(file));
  EXPECT_TRUE(scope.allows(root_ / "picked" / ".." / "export.md"));
  EXPECT_FALSE(scope.allows(root_ / "export.md.bak"));
  EXPECT_FALSE(scope.allows(root_ / "other.md"));
  EXPECT_FALSE(scope.allows(fs::path("export.md")));

  scope.allow_folder(root_ / "picked", false);
  EXPECT_TRUE(scope.allows(root_ / "picked"));
  EXPECT_FALSE(scope.allows(root_ / "picked" / "inside.md"));

  scope.allow_folder(root_ / "deep", true);
  EXPECT_TRUE(scope.allows(root_ / "deep" / "a" / "b.md"));
  EXPECT_FALSE(scope.allows(root_ / "deep" / ".." / "escape.md"));
  EXPECT_FALSE(scope.allows(root_ / "deeper.md"));
  scope.allow_file("relative.md");
  EXPECT_FALSE(scope.allows(fs::current_path() / "relative.md"));
}

TEST_F(WriteScopeTest, WritesInsideTheScopeAndRefusesOthers) {
  WriteScope scope;
  const fs::path file = root_ / "session.md";
  const auto refused = write_scoped_file(scope, file, bytes("typed path"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("forbidden path"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));

  scope.allow_file(file);
  ASSERT_TRUE(write_scoped_file(scope, file, bytes("first")).has_value());
  ASSERT_TRUE(write_scoped_file(scope, file, bytes("second, longer")).has_value());
  EXPECT_EQ(read(file), "second, longer");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);  // file + picked/
}

TEST_F(WriteScopeTest, AFailedWriteLeavesNoTemporaryFile) {
  WriteScope scope;
  const fs::path missing_parent = root_ / "gone" / "x.docx";
  scope.allow_file(missing_parent);
  EXPECT_FALSE(write_scoped_file(scope, missing_parent, bytes("x")).has_value());
  scope.allow_file(root_ / "picked");
  EXPECT_FALSE(write_scoped_file(scope, root_ / "picked", bytes("x")).has_value());
  EXPECT_TRUE(fs::is_empty(root_ / "picked"));
}

}  // namespace
}  // namespace vellumry::shell

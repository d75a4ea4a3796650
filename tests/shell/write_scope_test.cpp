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

// The program's and the agents' folders are never written, whatever a dialog granted and however
// the path reaches them.
TEST_F(WriteScopeTest, ProtectedFoldersAreNeverWrittenWhateverWasGranted) {
  const fs::path data = root_ / "data";
  const fs::path agent = root_ / "real-agent";
  fs::create_directories(data);
  fs::create_directories(agent / "projects");
  std::ofstream(data / "state.sqlite3") << "SQLite format 3";
  std::ofstream(agent / "projects" / "s.jsonl") << "{}";
  fs::create_directory_symlink(agent, root_ / "agent");  // the agent's folder as its owner names it
  fs::create_directory_symlink(data, root_ / "picked" / "to-data");
  fs::create_symlink(data / "state.sqlite3", root_ / "state-link.sqlite3");

  WriteScope scope;
  scope.protect_folder(data);
  scope.protect_folder(root_ / "agent");
  scope.allow_folder(root_, true);  // a page may ask for recursive access and get the parent

  struct Case {
    fs::path path;
    std::optional<fs::path> held_by;
  };
  const std::vector<Case> cases = {
      {data / "state.sqlite3", data},
      {data, data},
      {data / "new" / "x.md", data},
      {root_ / "picked" / "to-data" / "state.sqlite3", data},  // through a linked folder
      {root_ / "state-link.sqlite3", data},                   // a link to the file itself
      {root_ / "agent" / "projects" / "s.jsonl", root_ / "agent"},
      {agent / "projects" / "s.jsonl", root_ / "agent"},  // the agent's folder reached by its target
      {root_ / "picked" / ".." / "data" / "index.sqlite3", data},
      {data / ".." / "out.md", std::nullopt},
      {root_ / "database.md", std::nullopt},  // a sibling whose name starts the same
      {root_ / "picked" / "out.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(scope.protected_folder_of(c.path), c.held_by);
    EXPECT_EQ(scope.allows(c.path), !c.held_by.has_value());
    const auto written = write_scoped_file(scope, c.path, bytes("# export"));
    EXPECT_EQ(written.has_value(), !c.held_by.has_value());
    if (c.held_by) {
      EXPECT_NE(written.error().find("forbidden path"), std::string::npos);
    }
  }
  EXPECT_EQ(read(data / "state.sqlite3"), "SQLite format 3");
  EXPECT_EQ(read(agent / "projects" / "s.jsonl"), "{}");
  EXPECT_TRUE(fs::is_symlink(root_ / "state-link.sqlite3"));
  EXPECT_FALSE(fs::exists(data / "index.sqlite3"));

  // A link made after the folder was protected is followed too.
  fs::create_directory_symlink(agent / "projects", root_ / "later");
  EXPECT_FALSE(scope.allows(root_ / "later" / "s.jsonl"));
}

TEST_F(WriteScopeTest, AFolderCountsAsChosenOnlyWhenPickedItselfAndUnprotected) {
  WriteScope scope;
  scope.allow_file(root_ / "saved.md");
  scope.allow_folder(root_ / "picked", false);
  scope.allow_folder(root_ / "deep", true);
  scope.protect_folder(root_ / "deep" / "data");
  fs::create_directories(root_ / "deep" / "data");
  fs::create_directory_symlink(root_ / "deep" / "data", root_ / "picked" / "data-link");
  scope.allow_folder(root_ / "picked" / "data-link", false);

  const std::vector<std::pair<fs::path, bool>> cases = {
      {root_ / "picked", true},
      {root_ / "picked" / "", true},
      {root_ / "deep", true},
      {root_ / "picked" / "inner", false},
      {root_ / "deep" / "inner", false},  // recursive access admits files below, not a new batch folder
      {root_ / "saved.md", false},
      {root_ / "deep" / "data", false},
      {root_ / "picked" / "data-link", false},
      {root_, false},
      {fs::path("picked"), false},
  };
  for (const auto& [folder, chosen] : cases) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(scope.allows_folder(folder), chosen);
  }
}

TEST(AgentFolders, AreTheParentsOfTheReadFoldersBelowTheHome) {
  const fs::path home = "/home/u";
  const std::vector<fs::path> read = {"/home/u/.codex/sessions", "/home/u/.gemini/antigravity-cli/",
                                      "/home/u/projects", "/projects", "/home/u/.codex/other", "relative/x"};
  const std::vector<fs::path> expected = {"/home/u/.codex", "/home/u/.gemini", "/home/u/projects", "/projects"};
  EXPECT_EQ(agent_folders(read, home), expected);
}

}  // namespace
}  // namespace vellumry::shell

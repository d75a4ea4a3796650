#include "application/scanning/held_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application/agent_store_fixture.hpp"

namespace vellumry::application {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Looks through held folders answer as stat(2) by path does, hold at most their capacity, and
// leave no descriptor open once the pass is over.
TEST(HeldFoldersTest, ALookByNameAnswersAsTheWholePathWithinItsCapacity) {
  testing::TempDir home;
  const fs::path root = home.path() / "projects";
  testing::write_file(root / "top.jsonl", "a");
  testing::write_file(root / "p1" / "one.jsonl", "bb");
  testing::write_file(root / "p1" / "deep" / "two.jsonl", "ccc");
  testing::write_file(root / "p2" / "three.jsonl", "dddd");
  const std::size_t before = open_descriptors();
  {
    HeldFolders folders(3);
    struct Case {
      std::string relative;
      std::optional<int> answer;  // nothing: not held, looked at by path
      std::size_t held;           // folders held after the look
    };
    const std::vector<Case> cases = {
        {"top.jsonl", 0, 1},
        {"p1/one.jsonl", 0, 2},
        {"p1/gone.jsonl", ENOENT, 2},       // the held folder answers for its own names
        {"p1/deep/two.jsonl", 0, 3},
        {"p2/three.jsonl", std::nullopt, 3},  // beyond the capacity
        {"p1/one.jsonl", 0, 3},
        {"p9/none.jsonl", std::nullopt, 3},   // no such folder: nothing held for it
        {"p1/..", std::nullopt, 3},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.relative);
      struct stat by_name {};
      EXPECT_EQ(folders.inspect(root, c.relative, by_name), c.answer);
      EXPECT_EQ(folders.held(), c.held);
      if (c.answer != 0) continue;
      struct stat by_path {};
      ASSERT_EQ(::stat((root / c.relative).c_str(), &by_path), 0);
      EXPECT_EQ(by_name.st_ino, by_path.st_ino);
      EXPECT_EQ(by_name.st_size, by_path.st_size);
    }
    EXPECT_EQ(open_descriptors(), before + 3);
  }
  EXPECT_EQ(open_descriptors(), before);

  // A folder missing at a first look is held once it is there.
  HeldFolders folders;
  struct stat metadata {};
  EXPECT_EQ(folders.inspect(root, "p9/late.jsonl", metadata), std::nullopt);
  testing::write_file(root / "p9" / "late.jsonl", "e");
  EXPECT_EQ(folders.inspect(root, "p9/late.jsonl", metadata), 0);
  EXPECT_EQ(metadata.st_size, 1);
}

}  // namespace
}  // namespace vellumry::application

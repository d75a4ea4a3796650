// Finding the children a start inherits, from the proc file system's stat lines: the parent id
// after a command name that may itself hold spaces and parentheses.
#include "shell/inherited_children.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;

// The name ends at the last closing parenthesis, not the first. In "18 (x) y) S 5" the first one
// would leave "y)" as the state and "S" as the parent, while the last one gives state S and parent
// 5. A missing or non-numeric parent, or a name without parentheses, yields no value.
TEST(InheritedChildrenTest, ReadsTheParentAfterTheCommandName) {
  const struct {
    std::string_view stat;
    std::optional<pid_t> parent;
  } cases[] = {
      {"4242 (WebKitWebProces) S 77 4242 4242 0 -1 4194560 1041 0 0 0", 77},
      {"4242 (WebKitNetworkPr) Z 77 4242 4242 0 -1 4227084 1 0 0 0", 77},
      {"17 (a (b) c) R 1 17 17 0", 1},
      {"18 (x) y) S 5 18 18 0", 5},
      {"19 ( ) S 6 19", 6},
      {"20 (name) S", std::nullopt},
      {"21 (name) S x 21", std::nullopt},
      {"22 name S 7 22", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_in_stat(c.stat), c.parent) << c.stat;
}

TEST(InheritedChildrenTest, ListsTheChildrenOfOneParent) {
  const fs::path proc = fs::temp_directory_path() / ("vellumry-proc-" + std::to_string(::getpid()));
  fs::remove_all(proc);
  // Writes one process entry into the imitation proc folder.
  const auto process = [&proc](std::string_view pid, std::string_view stat) {
    fs::create_directories(proc / pid);
    std::ofstream(proc / pid / "stat") << stat << "\n";
  };
  process("300", "300 (WebKitWebProces) S 100 300 300 0");
  process("31", "31 (WebKitNetworkPr) Z 100 31 31 0");
  process("400", "400 (other) S 1 400 400 0");
  process("500", "500 (grandchild) S 300 500 500 0");
  fs::create_directories(proc / "self");
  fs::create_directories(proc / "600");  // ended while read: no stat any more
  std::ofstream(proc / "meminfo") << "MemTotal: 1 kB\n";

  // The order is numeric: as text "300" would come before "31". Process 500 is a grandchild and is
  // not listed, and the zombie 31 still counts.
  EXPECT_EQ(child_processes(100, proc), (std::vector<pid_t>{31, 300}));
  EXPECT_EQ(child_processes(300, proc), (std::vector<pid_t>{500}));
  EXPECT_EQ(child_processes(999, proc), (std::vector<pid_t>{}));
  // A proc folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(child_processes(100, proc / "missing"), (std::vector<pid_t>{}));
  fs::remove_all(proc);
}

TEST(InheritedChildrenTest, FindsARealChild) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test runner, so it sleeps until killed, and _exit skips
  // the parent's exit handlers.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The list is taken before the kill, since a reaped child has no proc entry left.
  const auto children = child_processes(::getpid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
}

}  // namespace
}  // namespace vellumry::shell

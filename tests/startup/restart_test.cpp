#include "startup/restart.hpp"

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

namespace vellumry::startup {
namespace {

TEST(RestartTest, TheRequestRunsTheRunningBinaryWithTheOriginalCommandLine) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"vellumry"}, {"vellumry"}},
      {{"./build/vellumry", "--x", "", "二"}, {"./build/vellumry", "--x", "", "二"}},
      {{}, {"/proc/self/exe"}},  // exec needs an argv[0]
  };
  for (const auto& c : cases) {
    const auto request = restart_exec_request(c.argv);
    EXPECT_EQ(request.program, "/proc/self/exe");
    EXPECT_EQ(request.argv, c.expected);
  }
}

// The real exec, where it cannot replace this test: it comes back with the reason, which the
// restart then reports.
TEST(RestartTest, AnExecThatFailsComesBackWithItsError) {
  EXPECT_EQ(exec_program(ExecRequest{"/nonexistent/vellumry", {"vellumry"}}), ENOENT);
  EXPECT_EQ(exec_program(ExecRequest{"/", {"vellumry"}}), EACCES);
}

}  // namespace
}  // namespace vellumry::startup

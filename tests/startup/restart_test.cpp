#include "startup/restart.hpp"

#include <cerrno>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

namespace vellumry::startup {
namespace {

// The binary runs by its own path, so the process keeps its name; once the file at that path is
// no longer the running one (deleted, or replaced by an update), through the running image.
TEST(RestartTest, TheRequestRunsTheRunningBinaryWithTheOriginalCommandLine) {
  const RunningBinary in_place{"/opt/vellumry/bin/vellumry", true};
  const RunningBinary gone{"/opt/vellumry/bin/vellumry (deleted)", false};
  struct Case {
    RunningBinary binary;
    std::vector<std::string> argv;
    std::string program;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {in_place, {"vellumry"}, "/opt/vellumry/bin/vellumry", {"vellumry"}},
      {in_place, {"./build/vellumry", "--x", "", "二"}, "/opt/vellumry/bin/vellumry", {"./build/vellumry", "--x", "", "二"}},
      {in_place, {}, "/opt/vellumry/bin/vellumry", {"/opt/vellumry/bin/vellumry"}},  // exec needs an argv[0]
      {gone, {"vellumry", "--x"}, "/proc/self/exe", {"vellumry", "--x"}},
      {gone, {}, "/proc/self/exe", {"/proc/self/exe"}},
      {RunningBinary{}, {"vellumry"}, "/proc/self/exe", {"vellumry"}},  // the link could not be read
  };
  for (const auto& c : cases) {
    const auto request = restart_exec_request(c.argv, c.binary);
    EXPECT_EQ(request.program, c.program) << c.binary.path;
    EXPECT_EQ(request.argv, c.expected) << c.binary.path;
  }
}

// This test's own binary lies where the link says, and is the running one.
TEST(RestartTest, TheRunningBinaryIsFoundByItsLinkAndItsIdentity) {
  const auto binary = locate_running_binary();
  ASSERT_FALSE(binary.path.empty());
  EXPECT_TRUE(binary.still_there);
  EXPECT_EQ(std::filesystem::path(binary.path), std::filesystem::canonical("/proc/self/exe"));
}

// The real exec, where it cannot replace this test: it comes back with the reason, which the
// restart then reports.
TEST(RestartTest, AnExecThatFailsComesBackWithItsError) {
  EXPECT_EQ(exec_program(ExecRequest{"/nonexistent/vellumry", {"vellumry"}}), ENOENT);
  EXPECT_EQ(exec_program(ExecRequest{"/", {"vellumry"}}), EACCES);
}

}  // namespace
}  // namespace vellumry::startup

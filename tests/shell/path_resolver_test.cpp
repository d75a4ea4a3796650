/*
 * Checks how the home and data directories are derived from environment variables and an account
 * lookup. Both sources are passed in as functions, so no test reads the real environment.
 */
#include "shell/path_resolver.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

// Each lookup keeps its own copy of its data, so the resolver may outlive the arguments. Without
// an account argument, the account lookup finds no home.
PathResolver resolver(std::map<std::string, std::string> env, std::optional<std::string> account = {}) {
  return PathResolver(
      [env](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
      },
      [account] { return account; });
}

TEST(PathResolverTest, DataDirectoryFollowsXdgRules) {
  EXPECT_EQ(resolver({{"HOME", "/home/a"}}).app_data_dir("com.vellumry.desktop").value(),
            "/home/a/.local/share/com.vellumry.desktop");
  EXPECT_EQ(resolver({{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/data"}}).app_data_dir("id").value(), "/data/id");
  // A relative or empty XDG_DATA_HOME is ignored.
  EXPECT_EQ(resolver({{"HOME", "/home/a"}, {"XDG_DATA_HOME", "rel"}}).data_dir().value(), "/home/a/.local/share");
  EXPECT_EQ(resolver({{"HOME", "/home/a"}, {"XDG_DATA_HOME", ""}}).data_dir().value(), "/home/a/.local/share");
  // An absolute XDG_DATA_HOME is enough by itself; no home is needed.
  EXPECT_EQ(resolver({{"XDG_DATA_HOME", "/data"}}).data_dir().value(), "/data");
}

TEST(PathResolverTest, HomeFallsBackToTheAccountThenFails) {
  EXPECT_EQ(resolver({}, "/home/acct").home_dir().value(), "/home/acct");
  // An empty HOME counts as unset, so the account's directory is used.
  EXPECT_EQ(resolver({{"HOME", ""}}, "/home/acct").home_dir().value(), "/home/acct");
  const auto missing = resolver({}).home_dir();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "unknown path");
  // The failure to find a home passes through unchanged to the paths built on it.
  EXPECT_EQ(resolver({}).app_data_dir("id").error().text, "unknown path");
}

}  // namespace
}  // namespace vellumry::shell

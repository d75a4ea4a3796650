// The shell's path resolver: the user's home and data directories and the application data
// directory named by the identifier. On Linux the data directory is the XDG data home.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumry::shell {

// The resolver's failure; its text is "unknown path" when a directory cannot be determined.
struct PathError {
  std::string text;
};

// Reads one environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The home directory of the password database, none when there is no entry.
using AccountHomeLookup = std::function<std::optional<std::string>()>;

class PathResolver {
 public:
  // The process environment and the password database.
  PathResolver();
  PathResolver(EnvironmentLookup environment, AccountHomeLookup account_home);

  // $HOME when it is an absolute path, else the account's home directory.
  std::expected<std::filesystem::path, PathError> home_dir() const;
  // $XDG_DATA_HOME when it is an absolute path, else the home directory's ".local/share".
  std::expected<std::filesystem::path, PathError> data_dir() const;
  // The data directory joined with `identifier`.
  std::expected<std::filesystem::path, PathError> app_data_dir(std::string_view identifier) const;

 private:
  EnvironmentLookup environment_;
  AccountHomeLookup account_home_;
};

std::optional<std::string> process_environment(std::string_view name);

}  // namespace vellumry::shell

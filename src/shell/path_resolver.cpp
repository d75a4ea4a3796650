/*
 * Works out the home, data and application data directories from two lookups passed in at
 * construction, one for environment variables and one for the account's home. Each method builds
 * on the one before: app_data_dir asks data_dir, which falls back to home_dir, and an error is
 * handed up unchanged. Nothing is cached, so the lookups run again on every call.
 */
#include "shell/path_resolver.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vellumry::shell {
namespace {

std::optional<std::string> password_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer, so the text is copied out before that goes away.
  return std::string(result->pw_dir);
}

PathError unknown_path() { return PathError{"unknown path"}; }

// Emptiness is tested before front(), which is undefined on an empty string.
bool is_absolute(const std::optional<std::string>& value) {
  return value && !value->empty() && value->front() == '/';
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

PathResolver::PathResolver() : PathResolver(process_environment, password_database_home) {}

PathResolver::PathResolver(EnvironmentLookup environment, AccountHomeLookup account_home)
    : environment_(std::move(environment)), account_home_(std::move(account_home)) {}

std::expected<std::filesystem::path, PathError> PathResolver::home_dir() const {
  if (auto home = environment_("HOME"); is_absolute(home)) return std::filesystem::path(*home);
  if (auto home = account_home_(); is_absolute(home)) return std::filesystem::path(*home);
  return std::unexpected(unknown_path());
}

std::expected<std::filesystem::path, PathError> PathResolver::data_dir() const {
  // The XDG rules ignore a relative value.
  if (auto data = environment_("XDG_DATA_HOME"); is_absolute(data)) return std::filesystem::path(*data);
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share";
}

std::expected<std::filesystem::path, PathError> PathResolver::app_data_dir(std::string_view identifier) const {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / identifier;
}

}  // namespace vellumry::shell

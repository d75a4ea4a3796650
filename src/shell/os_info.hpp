// Facts about the running system that the page reads through the OS-information plug-in: the
// locale as a language tag, and the line ending, OS type, platform, family, version,
// architecture and executable extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/path_resolver.hpp"

namespace vellumry::shell {

// "zh_CN.UTF-8" -> "zh-CN"; "en_US@euro" -> "en-US"; "C", "POSIX" and empty values -> none.
std::optional<std::string> locale_tag_from_posix(std::string_view value);

// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, as a language tag.
std::optional<std::string> system_locale(const EnvironmentLookup& environment = process_environment);

struct OsFacts {
  std::string eol = "\n";
  std::string os_type = "linux";
  std::string platform = "linux";
  std::string family = "unix";
  std::string version;  // kernel release
  std::string arch;     // "x86_64", "aarch64", ...
  std::string exe_extension;
};

OsFacts running_os_facts();

// The plug-in's start-up script: defines the facts on the page's global shell object.
std::string os_info_script(const OsFacts& facts);

}  // namespace vellumry::shell

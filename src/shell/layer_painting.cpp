/*
 * Answers from the environment and the device folder whether layers should be painted on the CPU,
 * and changes neither. paint_layers_on_cpu steps back when its variable is present, and otherwise
 * takes the answer of gl_is_software, which asks the two Mesa variables before it looks through
 * the folder.
 */
#include "shell/layer_painting.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "domain/contracts/ascii.hpp"

namespace vellumry::shell {
namespace {

constexpr std::array<std::string_view, 3> kSoftwareGalliumDrivers = {"llvmpipe", "softpipe", "swr"};

// Mesa's reading of a boolean variable: "1", "true", "yes", "y", in any case.
bool mesa_true(std::string value) {
  std::ranges::transform(value, value.begin(), domain::contracts::ascii_lower);
  return value == "1" || value == "true" || value == "yes" || value == "y";
}

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  // An unreadable folder offers no node that GL could use either.
  std::filesystem::directory_iterator entries(dri_folder, error);
  for (const std::filesystem::directory_iterator end; !error && entries != end; entries.increment(error)) {
    // "renderD128" counts, while "card0" alone does not.
    if (entries->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool gl_is_software(const EnvironmentLookup& environment, const std::filesystem::path& dri_folder) {
  // Only a true value settles the question here. With "0", or with the variable unset, the driver
  // name and then the folder still decide, so "0" does not by itself mean hardware GL.
  if (const auto forced = environment("LIBGL_ALWAYS_SOFTWARE"); forced && mesa_true(*forced)) return true;
  if (const auto driver = environment("GALLIUM_DRIVER");
      driver && std::ranges::find(kSoftwareGalliumDrivers, *driver) != kSoftwareGalliumDrivers.end()) {
    return true;
  }
  return !has_render_node(dri_folder);
}

bool paint_layers_on_cpu(const EnvironmentLookup& environment, const std::filesystem::path& dri_folder) {
  if (environment(kCpuPaintingVariable)) return false;
  return gl_is_software(environment, dri_folder);
}

}  // namespace vellumry::shell

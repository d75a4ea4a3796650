// Where WebKit paints the page's layers. By default it paints them with Skia on the GPU; where the
// only GL there is is Mesa's software rasterizer, each new kind of drawing first has its shader
// compiled by LLVM on the CPU, hundreds of milliseconds during which the page waits for its
// tiles and stops answering. Skia's own CPU rasterizer paints the same layers without that step.
#pragma once

#include <filesystem>

#include "shell/path_resolver.hpp"

namespace vellumry::shell {

// The variable WebKit reads, once per process, to paint its layers on the CPU. The web process
// inherits it from the shell.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether GL here can only be a software rasterizer: `dri_folder` offers no GPU render node
// (renderD*), or Mesa is told to rasterize in software (LIBGL_ALWAYS_SOFTWARE, or GALLIUM_DRIVER
// naming one of its software drivers).
bool gl_is_software(const EnvironmentLookup& environment, const std::filesystem::path& dri_folder);

// Whether the shell asks WebKit to paint on the CPU: where GL is software and the variable is not
// set already (a value the user set, even "0", is theirs).
bool paint_layers_on_cpu(const EnvironmentLookup& environment = process_environment,
                         const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace vellumry::shell

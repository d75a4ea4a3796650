// The choice of painting WebKit's layers on the CPU: made only where GL can only be Mesa's
// software rasterizer, and never over a choice the environment already holds.
#include "shell/layer_painting.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;

// Gives each test its own set of folders standing in for the system's graphics device folder. The
// process id and test name in the path keep parallel runs apart.
class LayerPaintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vellumry-dri-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "gpu");
    // Plain empty files are enough here, so what tells the cases apart is the entry names:
    // renderD128 marks a usable GPU, while card0 alone only stands for a display.
    std::ofstream(root_ / "gpu" / "card0");
    std::ofstream(root_ / "gpu" / "renderD128");
    fs::create_directories(root_ / "display-only");
    std::ofstream(root_ / "display-only" / "card0");
    fs::create_directories(root_ / "empty");
    // Root reads a folder whatever its mode: a file stands for one that cannot be read.
    std::ofstream(root_ / "unreadable");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// The returned lookup owns the map it was given, so it stays valid after the caller's argument is
// gone. A name not in the map gives no value, which differs from an empty one.
EnvironmentLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Each row expects two separate answers. With WEBKIT_SKIA_ENABLE_CPU_RENDERING set and an empty
// folder, GL is still software, yet paint_layers_on_cpu says false, because the variable already
// holds a choice, be it "1" or "0". The forcing and driver variables outweigh a render node that
// is present, but LIBGL_ALWAYS_SOFTWARE "0" or a hardware driver name leaves the GPU in use.
TEST_F(LayerPaintingTest, PaintsOnTheCpuOnlyWhereGlIsSoftware) {
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    const char* folder;
    bool software;
    bool on_cpu;
  } cases[] = {
      {"a GPU render node", {}, "gpu", false, false},
      {"a display node only", {}, "display-only", true, true},
      {"an empty folder", {}, "empty", true, true},
      {"no folder at all", {}, "missing", true, true},
      {"an unreadable folder", {}, "unreadable", true, true},
      {"software forced", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, "gpu", true, true},
      {"software forced in words", {{"LIBGL_ALWAYS_SOFTWARE", "True"}}, "gpu", true, true},
      {"software not forced", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, "gpu", false, false},
      {"llvmpipe named", {{"GALLIUM_DRIVER", "llvmpipe"}}, "gpu", true, true},
      {"softpipe named", {{"GALLIUM_DRIVER", "softpipe"}}, "gpu", true, true},
      {"a hardware driver named", {{"GALLIUM_DRIVER", "radeonsi"}}, "gpu", false, false},
      {"the user chose the CPU", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, "empty", true, false},
      {"the user chose the GPU", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, "empty", true, false},
      {"the user chose, GPU there", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, "gpu", false, false},
  };
  for (const auto& c : cases) {
    const auto environment = environment_of(c.environment);
    // Both functions get the same lookup and folder, so a row cannot differ through its input.
    EXPECT_EQ(gl_is_software(environment, root_ / c.folder), c.software) << c.what;
    EXPECT_EQ(paint_layers_on_cpu(environment, root_ / c.folder), c.on_cpu) << c.what;
  }
}

}  // namespace
}  // namespace vellumry::shell

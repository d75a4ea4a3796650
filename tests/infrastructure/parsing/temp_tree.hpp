// A scratch directory for one test, removed with everything in it at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vellumry::testing {

// Owns its folder alone: copying is deleted because the first copy destroyed would remove the
// files the other still uses.
class TempTree {
 public:
  TempTree() {
    // The system's temporary folder is looked up once, here, so a later change of TMPDIR does not
    // move the tree. mkdtemp overwrites the six X in place, which is why the pattern is a mutable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vellumry-parsing-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

  // Writes `content` to `relative`, creating parent directories.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // An existing file is replaced, and binary mode keeps zero bytes and line ends as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

  std::filesystem::path mkdir(std::string_view relative) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vellumry::testing

// Fuzz targets hand their input to readers that take a path: one scratch file per process,
// rewritten for every input, in a folder of its own that the process removes at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vellumry::fuzz {

class InputFile {
 public:
  // `relative` is the file's path below the scratch folder (adapters select by name and depth).
  explicit InputFile(std::string_view relative) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellumry-fuzz-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    path_ = folder_ / relative;
    std::filesystem::create_directories(path_.parent_path());
  }
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::filesystem::path& write(const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path_;
  }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace vellumry::fuzz

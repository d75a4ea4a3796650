// Fixtures, a temporary directory and the candidate the Claude Code tests share.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "domain/contracts/adapter.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code::testing {

// The macro has to name the test source folder at compile time; the lookup does not search the
// working directory.
inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(VELLUMRY_TEST_SOURCE_DIR) / "fixtures" / name;
}

// The expected observation ids are built from the same adapter version, rule id and rule version,
// so a change here must be repeated in those tests.
inline domain::contracts::DetectionCandidate claude_candidate() {
  domain::contracts::DetectionCandidate candidate;
  candidate.adapter_id = "claude_code_jsonl";
  candidate.adapter_code_version = "1.0.0";
  candidate.rule_id = "claude-code-transcript-jsonl-v1";
  candidate.rule_version = "1.0.0";
  candidate.format_version = "transcript-jsonl-v1";
  return candidate;
}

// Artifact ids are derived from this value. Being inline, it is one object shared by all test
// sources.
inline const domain::contracts::SourceLocationId kLocation{"source:claude-code-default"};

// A fresh directory below the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellumry-claude-XXXXXX").string();
    // mkdtemp creates the directory and replaces the six X characters in place, so it needs a
    // writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  // A copy would delete the directory while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports failure without throwing from the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes `text` to `relative` below the directory, creating parent folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    // Binary mode keeps line ends as given. The unnamed stream closes at the end of the statement,
    // so the text is written before the path is returned.
    std::ofstream(target, std::ios::binary) << text;
    return target;
  }
  std::filesystem::path copy_fixture(std::string_view name, const std::filesystem::path& relative) const {
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    // Without options, copy_file fails if the target exists, so each target can be used once per
    // directory.
    std::filesystem::copy_file(fixture(name), target);
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vellumry::infrastructure::adapter_runtime::claude_code::testing

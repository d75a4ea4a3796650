// A temporary directory, fixtures beside the tests, candidates and a one-record JSON view, shared
// by the AntiGravity and Codex adapter tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "domain/contracts/adapter.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::infrastructure::adapter_runtime::testing {

inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(VELLUMRY_TEST_SOURCE_DIR) / "fixtures" / name;
}

inline domain::contracts::DetectionCandidate candidate(std::string_view adapter_id,
                                                       std::string_view rule_id) {
  domain::contracts::DetectionCandidate candidate;
  candidate.adapter_id = adapter_id;
  candidate.adapter_code_version = "1.0.0";
  candidate.rule_id = rule_id;
  candidate.rule_version = "1.0.0";
  return candidate;
}
inline domain::contracts::DetectionCandidate antigravity_candidate() {
  return candidate("antigravity_cli", "antigravity-transcript-jsonl-v1");
}
inline domain::contracts::DetectionCandidate codex_candidate() {
  return candidate("codex_cli", "codex-rollout-jsonl-v1");
}

// A fresh directory below the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vellumry-adapter-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes `text` to `relative` below the directory, creating parent folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << text;
    return target;
  }
  std::filesystem::path copy_fixture(std::string_view name,
                                     const std::filesystem::path& relative) const {
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(fixture(name), target);
    return target;
  }

 private:
  std::filesystem::path path_;
};

// Calls `use` with the parsed view of the one JSON value `json` (the view lives only that long).
inline void with_json(std::string_view json, const std::function<void(const parsing::JsonView&)>& use) {
  TempDir dir;
  const auto file = dir.write("value.jsonl", json);
  auto read = parsing::visit_json_lines(file, parsing::ParsingLimits{},
                                        [&](std::uint64_t, const parsing::JsonView& value) { use(value); });
  if (!read) throw std::runtime_error("test JSON does not parse: " + std::string(json));
}

}  // namespace vellumry::infrastructure::adapter_runtime::testing

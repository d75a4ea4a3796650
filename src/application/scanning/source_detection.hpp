// The three local products and the detection candidate each adapter pass runs under. The
// candidate is built anew from the product's built-in rule package on every call: there is no
// cache to go stale and nothing to invalidate.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/error.hpp"

namespace vellumry::application {

// One byte; indexes the per-product tables of the application core.
enum class LocalSource : std::uint8_t { Antigravity = 0, ClaudeCode = 1, Codex = 2 };

inline constexpr std::array<LocalSource, 3> kLocalSources = {
    LocalSource::Antigravity, LocalSource::ClaudeCode, LocalSource::Codex};

// "antigravity", "claude_code", "codex"
std::string_view product_id(LocalSource source);
// "Antigravity", "Claude Code", "Codex"
std::string_view display_name(LocalSource source);

// The product's built-in rule package document text.
std::string_view builtin_rule_package_text(LocalSource source);

// Loads the product's built-in package and copies its first rule into a candidate (confidence
// 100, no errors). A load error is returned unchanged.
domain::contracts::Result<domain::contracts::DetectionCandidate> detection_for(LocalSource source);

}  // namespace vellumry::application

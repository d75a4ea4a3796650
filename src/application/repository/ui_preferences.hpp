// The user's interface preferences, kept in the state database, and their JSON form at the
// command bridge.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/json_value.hpp"

namespace vellumry::application::repository {

enum class LanguagePreference : std::uint8_t { System = 0, ZhCn = 1, En = 2 };
enum class ThemePreference : std::uint8_t { System = 0, Light = 1, Dark = 2 };
enum class SidebarRecentMode : std::uint8_t {
  None = 0,
  Agents = 1,
  AgentsAndDirectories = 2,
  Directories = 3,
};

std::string_view to_string(LanguagePreference language);  // "system", "zh-CN", "en"
std::string_view to_string(ThemePreference theme);        // "system", "light", "dark"
std::string_view to_string(SidebarRecentMode mode);       // "none", "agents", ...
// Exact, case-sensitive matches.
std::optional<LanguagePreference> parse_language_preference(std::string_view text);
std::optional<ThemePreference> parse_theme_preference(std::string_view text);
std::optional<SidebarRecentMode> parse_sidebar_recent_mode(std::string_view text);

inline constexpr std::uint64_t kMinSidebarRecentLimit = 1;
inline constexpr std::uint64_t kMaxSidebarRecentLimit = 6;
inline constexpr std::uint64_t kDefaultSidebarRecentLimit = 3;

// "user", "assistant"
std::vector<std::string> default_display_fields();

struct UiPreferences {
  LanguagePreference language = LanguagePreference::System;
  ThemePreference theme = ThemePreference::System;
  // ExportField words chosen by the interface; stored and returned unchecked.
  std::vector<std::string> display_fields = default_display_fields();
  SidebarRecentMode sidebar_recent_mode = SidebarRecentMode::AgentsAndDirectories;
  std::uint64_t sidebar_recent_limit = kDefaultSidebarRecentLimit;
  friend bool operator==(const UiPreferences&, const UiPreferences&) = default;
};

// The limit a save stores: the value when it lies from 1 to 6, otherwise 3.
std::uint64_t clamp_sidebar_recent_limit(std::uint64_t limit);

// One object with the five keys in field order.
std::string ui_preferences_to_json(const UiPreferences& preferences);

// The argument of "update_ui_preferences": an object whose `language` is required (the other
// keys default; unknown keys are ignored), or an array of one to five elements in field order.
// Enumerations are their string or the one-key object {"name": null}; the limit is a
// non-negative integer, not range-checked here. The error is the reader's message.
std::expected<UiPreferences, std::string> ui_preferences_from_json(
    const domain::contracts::JsonValue& value);

}  // namespace vellumry::application::repository

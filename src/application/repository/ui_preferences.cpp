/*
 * Turns interface preferences into JSON text and back, with one table per enumeration pairing each
 * value with its word. name_of and value_of search the same table in opposite directions, so
 * written and accepted spellings cannot drift apart. Reading runs from ui_preferences_from_json
 * through read_field, which picks a reader by field number, and the first failure ends it with a
 * message. Object keys and array elements share that numbering, so kFieldNames and the switch in
 * read_field must keep the same order.
 */
#include "application/repository/ui_preferences.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value_reader.hpp"

namespace vellumry::application::repository {

namespace {

using nlohmann::json;

// N must equal the number of rows: spare rows would hold value zero with an empty word, which
// value_of would match to an empty text. The views point at string literals, so a word handed out
// stays valid for the whole run.
template <typename E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

constexpr NameTable<LanguagePreference, 3> kLanguages{{
    {LanguagePreference::System, "system"},
    {LanguagePreference::ZhCn, "zh-CN"},
    {LanguagePreference::En, "en"},
}};
constexpr NameTable<ThemePreference, 3> kThemes{{
    {ThemePreference::System, "system"},
    {ThemePreference::Light, "light"},
    {ThemePreference::Dark, "dark"},
}};
constexpr NameTable<SidebarRecentMode, 4> kModes{{
    {SidebarRecentMode::None, "none"},
    {SidebarRecentMode::Agents, "agents"},
    {SidebarRecentMode::AgentsAndDirectories, "agents_and_directories"},
    {SidebarRecentMode::Directories, "directories"},
}};

template <typename E, std::size_t N>
std::string_view name_of(const NameTable<E, N>& table, E value) {
  for (const auto& [entry, name] : table) {
    if (entry == value) return name;
  }
  // A value with no row, such as one cast from an unlisted integer, gets the first row's word:
  // "system" for language and theme, "none" for the mode. Moving another row to the front changes
  // this fallback.
  return table[0].second;
}

template <typename E, std::size_t N>
std::optional<E> value_of(const NameTable<E, N>& table, std::string_view text) {
  for (const auto& [entry, name] : table) {
    if (name == text) return entry;
  }
  return std::nullopt;
}

using ReadError = std::unexpected<std::string>;
using domain::contracts::detail::describe_json;
using domain::contracts::detail::json_variant_name;
using domain::contracts::detail::read_json_string_list;
using domain::contracts::detail::read_json_u64;

// Fails in two ways: the JSON has no form that names a variant, or the name has no row. The second
// message lists the table in order, so a theme of "blue" gives: unknown variant `blue`, expected
// one of `system`, `light`, `dark`.
template <typename E, std::size_t N>
std::expected<E, std::string> read_enum(const NameTable<E, N>& table, const json& value) {
  const std::optional<std::string> name = json_variant_name(value);
  if (!name) return ReadError("invalid type: " + describe_json(value) + ", expected variant identifier");
  const std::string& text = *name;
  if (auto found = value_of(table, text)) return *found;
  std::string expected;
  for (const auto& [entry, entry_name] : table) {
    expected += (expected.empty() ? "`" : ", `") + std::string(entry_name) + "`";
  }
  return ReadError("unknown variant `" + text + "`, expected one of " + expected);
}

// Reads field number `index` (declaration order) into `out`.
std::expected<void, std::string> read_field(std::size_t index, const json& value, UiPreferences& out) {
  // Each case assigns its field only after the read succeeded, so a failed read leaves that field
  // of `out` as it was.
  switch (index) {
    case 0: {
      auto read = read_enum(kLanguages, value);
      if (!read) return std::unexpected(read.error());
      out.language = *read;
      return {};
    }
    case 1: {
      auto read = read_enum(kThemes, value);
      if (!read) return std::unexpected(read.error());
      out.theme = *read;
      return {};
    }
    case 2: {
      auto read = read_json_string_list(value);
      if (!read) return std::unexpected(read.error());
      out.display_fields = std::move(*read);
      return {};
    }
    case 3: {
      auto read = read_enum(kModes, value);
      if (!read) return std::unexpected(read.error());
      out.sidebar_recent_mode = *read;
      return {};
    }
    // Takes index 4 and anything above it, so both callers keep the index below
    // kFieldNames.size(). A further field needs its own case, or it would be read into the limit.
    default: {
      auto read = read_json_u64(value);
      if (!read) return std::unexpected(read.error());
      out.sidebar_recent_limit = *read;
      return {};
    }
  }
}

constexpr std::array<std::string_view, 5> kFieldNames{
    "language", "theme", "display_fields", "sidebar_recent_mode", "sidebar_recent_limit"};

}  // namespace

std::string_view to_string(LanguagePreference language) { return name_of(kLanguages, language); }
std::string_view to_string(ThemePreference theme) { return name_of(kThemes, theme); }
std::string_view to_string(SidebarRecentMode mode) { return name_of(kModes, mode); }

std::optional<LanguagePreference> parse_language_preference(std::string_view text) {
  return value_of(kLanguages, text);
}
std::optional<ThemePreference> parse_theme_preference(std::string_view text) {
  return value_of(kThemes, text);
}
std::optional<SidebarRecentMode> parse_sidebar_recent_mode(std::string_view text) {
  return value_of(kModes, text);
}

std::vector<std::string> default_display_fields() { return {"user", "assistant"}; }

// Out of range means the default, not the nearest bound: 6 stays 6, but 7 and 0 both become 3.
std::uint64_t clamp_sidebar_recent_limit(std::uint64_t limit) {
  return limit >= kMinSidebarRecentLimit && limit <= kMaxSidebarRecentLimit
             ? limit
             : kDefaultSidebarRecentLimit;
}

std::string ui_preferences_to_json(const UiPreferences& preferences) {
  domain::contracts::JsonTextWriter writer;
  writer.begin_object();
  writer.key("language").string(to_string(preferences.language));
  writer.key("theme").string(to_string(preferences.theme));
  writer.key("display_fields").begin_array();
  for (const auto& field : preferences.display_fields) writer.string(field);
  writer.end_array();
  writer.key("sidebar_recent_mode").string(to_string(preferences.sidebar_recent_mode));
  // Written as held, without clamping.
  writer.key("sidebar_recent_limit").number(preferences.sidebar_recent_limit);
  writer.end_object();
  return std::move(writer).take();
}

std::expected<UiPreferences, std::string> ui_preferences_from_json(
    const domain::contracts::JsonValue& value) {
  try {
    const json& input = value.get();
    UiPreferences out;
    if (input.is_object()) {
      bool has_language = false;
      // Goes by field order, not by the order of keys in the input, so of several bad fields the
      // earliest declared is reported. The check for `language` comes after the loop: {"theme":
      // "blue"} fails on the theme, not on the missing key.
      for (std::size_t index = 0; index < kFieldNames.size(); ++index) {
        auto found = input.find(std::string(kFieldNames[index]));
        if (found == input.end()) continue;
        if (index == 0) has_language = true;
        if (auto read = read_field(index, *found, out); !read) return std::unexpected(read.error());
      }
      if (!has_language) return ReadError("missing field `language`");
      return out;
    }
    if (input.is_array()) {
      // An empty array is refused because element 0 is the required language. ["en", "dark"] sets
      // language and theme and leaves the other three fields at their defaults; six elements fail.
      if (input.empty() || input.size() > kFieldNames.size()) {
        return ReadError("invalid length " + std::to_string(input.size()) +
                         ", expected struct UiPreferences with 5 elements");
      }
      for (std::size_t index = 0; index < input.size(); ++index) {
        if (auto read = read_field(index, input[index], out); !read) return std::unexpected(read.error());
      }
      return out;
    }
    return ReadError("invalid type: " + describe_json(input) + ", expected struct UiPreferences");
  } catch (const std::exception& error) {
    return ReadError(error.what());
  }
}

}  // namespace vellumry::application::repository

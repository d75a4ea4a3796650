// The interface preferences in the state database's settings table: one row per key, each value
// a compact JSON text. Reading is strict for language, theme and display fields and lenient for
// the sidebar's mode and limit, which fall back to their defaults. A strict value that does not
// decode is damage of that setting alone: it takes its default, and the store tells it as lost
// (see SqliteDatabase::note_settings_lost).
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "infrastructure/parsing/sqlite.hpp"
#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"
#include "infrastructure/sqlite/repository/stored_language.hpp"

namespace vellumry::infrastructure::sqlite {

using nlohmann::json;
using repo::UiPreferences;

namespace {

// These names are the stored identity of each setting. Changing one leaves the saved row unread,
// and the setting silently returns to its default.
constexpr std::string_view kLanguageKey = "appearance.language";
constexpr std::string_view kThemeKey = "appearance.theme";
constexpr std::string_view kDisplayFieldsKey = "conversation.display_fields";
constexpr std::string_view kRecentModeKey = "sidebar.recent_mode";
constexpr std::string_view kRecentLimitKey = "sidebar.recent_limit";
// The other instance's writes are short; a reader waits only for the rare recovery of the log.
constexpr int kStoredLanguageBusyTimeoutMs = 1000;

// One JSON value with only whitespace around it, or nothing.
std::optional<json> parse_value(const std::string& text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value
  // instead of a throw. A valid JSON null is not discarded and passes on to the caller's type
  // check.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// An enumeration's JSON form: its string, or {"name": null}.
std::optional<std::string> enum_name(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The size is checked before begin() is read, so an empty object is never dereferenced. {"dark":
  // null} gives dark, while {"dark": 1} or an object with two members gives nothing.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return value.begin().key();
  }
  return std::nullopt;
}

// Text that is not JSON, JSON of another shape and a name that the given parser rejects all give
// the same empty result; the caller decides whether that is a loss or a quiet default.
template <typename E>
std::optional<E> parse_enum_text(const std::string& text,
                                 std::optional<E> (*parse)(std::string_view)) {
  auto value = parse_value(text);
  if (!value) return std::nullopt;
  auto name = enum_name(*value);
  if (!name) return std::nullopt;
  return parse(*name);
}

// One item that is not a string rejects the whole list. An empty array is valid and gives an empty
// list, which differs from the empty result of a failure.
std::optional<std::vector<std::string>> parse_string_list(const std::string& text) {
  auto value = parse_value(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Always gives a usable limit. Malformed text, a quoted "3", a fraction such as 3.0 and a negative
// number take the default, while other integers are clamped to the permitted range.
std::uint64_t parse_limit(const std::string& text) {
  auto value = parse_value(text);
  if (!value || !value->is_number_integer()) return repo::kDefaultSidebarRecentLimit;
  if (value->is_number_unsigned()) return repo::clamp_sidebar_recent_limit(value->get<std::uint64_t>());
  // The parser stores a number written with a minus sign as signed, so -2 arrives here. It must be
  // refused before the cast, which would make it a huge limit.
  const auto signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return repo::kDefaultSidebarRecentLimit;
  return repo::clamp_sidebar_recent_limit(static_cast<std::uint64_t>(signed_value));
}

// Keeps two outcomes apart: an error means that the database could not be read, and an empty
// optional means that the key was never saved. The text is returned undecoded.
Result<std::optional<std::string>> setting_value(SqliteConnection& connection, std::string_view key) {
  auto select = connection.cached("SELECT value_json FROM settings WHERE key = ?1");
  if (!select || !(*select)->bind_text(1, key)) return fail("storage.settings_read_failed");
  switch ((*select)->step()) {
    case StepResult::Done:
      return std::optional<std::string>();
    case StepResult::Error:
      return fail("storage.settings_read_failed");
    case StepResult::Row:
      break;
  }
  auto text = (*select)->text_column(0);
  if (!text) return fail("storage.settings_read_failed");
  return std::optional<std::string>(std::move(*text));
}

// Opens no transaction of its own; save_ui_preferences wraps its calls in one so that the settings
// change together.
Result<void> save_setting(SqliteConnection& connection, std::string_view key, const json& value) {
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8, which a display field could hold.
    text = value.dump();
  } catch (...) {
    return fail("storage.settings_serialize_failed", kEncodeFailed);
  }
  auto now = now_millis_i64();
  if (!now) return std::unexpected(now.error());
  auto upsert = connection.cached(
      "INSERT INTO settings(key, value_json, updated_at_ms) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
      "updated_at_ms = excluded.updated_at_ms");
  if (!upsert || !(*upsert)->bind_text(1, key) || !(*upsert)->bind_text(2, text) ||
      !(*upsert)->bind_int64(3, *now) || !(*upsert)->run()) {
    return fail("storage.settings_write_failed");
  }
  return {};
}

}  // namespace

// Fetches all five texts first and decodes them afterwards. A database error fails the whole call,
// whereas a text that does not decode costs only its own setting. A key with no row keeps its
// default and is not reported as lost.
Result<UiPreferences> SqliteRepository::get_ui_preferences() {
  // Stored values this program wrote and can no longer decode: each is lost alone, the others
  // are read as stored.
  std::vector<SqliteDatabase::StoredSetting> undecodable;
  auto read = with_connection(*database_, "storage.settings_read_failed",
                              [&](SqliteConnection& connection) -> Result<UiPreferences> {
    std::array<std::optional<std::string>, 5> stored;
    // The positions matter: the code below addresses the settings by index, with 0 for the
    // language and 4 for the limit, so a change of order here must be made there too.
    const std::array<std::string_view, 5> keys{kLanguageKey, kThemeKey, kDisplayFieldsKey,
                                               kRecentModeKey, kRecentLimitKey};
    for (std::size_t index = 0; index < keys.size(); ++index) {
      auto value = setting_value(connection, keys[index]);
      if (!value) return std::unexpected(value.error());
      stored[index] = std::move(*value);
    }
    // Call this only for an index whose text is present, as it dereferences the stored value to
    // pass on the original text with its key.
    const auto lost = [&](std::size_t index) {
      undecodable.push_back({std::string(keys[index]), *stored[index]});
    };
    UiPreferences preferences;
    if (stored[4]) preferences.sidebar_recent_limit = parse_limit(*stored[4]);
    if (stored[0]) {
      auto language = parse_enum_text(*stored[0], &repo::parse_language_preference);
      if (language) {
        preferences.language = *language;
      } else {
        lost(0);
      }
    }
    if (stored[1]) {
      auto theme = parse_enum_text(*stored[1], &repo::parse_theme_preference);
      if (theme) {
        preferences.theme = *theme;
      } else {
        lost(1);
      }
    }
    if (stored[2]) {
      auto fields = parse_string_list(*stored[2]);
      if (fields) {
        preferences.display_fields = std::move(*fields);
      } else {
        lost(2);
      }
    }
    // An unknown mode keeps the default without a call to lost, unlike the three settings above.
    if (stored[3]) {
      auto mode = parse_enum_text(*stored[3], &repo::parse_sidebar_recent_mode);
      if (mode) preferences.sidebar_recent_mode = *mode;
    }
    return preferences;
  });
  // Runs after with_connection has returned, so the report is not made from inside the
  // connection's callback. A failed read reports nothing.
  if (read && !undecodable.empty()) database_->note_settings_lost(undecodable);
  return read;
}

// Writes all five settings, changed or not, and commits only when each has been written. The first
// failure returns before the commit.
Result<void> SqliteRepository::save_ui_preferences(const UiPreferences& preferences) {
  return with_connection(*database_, "storage.ui_preferences_save_failed",
                         [&](SqliteConnection& connection) -> Result<void> {
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.ui_preferences_transaction_failed");
    // Enumerations are written as plain strings, the first form that enum_name accepts. The limit
    // is clamped here as well as on reading, so an out-of-range one is not stored.
    const std::array<std::pair<std::string_view, json>, 5> values{{
        {kLanguageKey, json(std::string(repo::to_string(preferences.language)))},
        {kThemeKey, json(std::string(repo::to_string(preferences.theme)))},
        {kDisplayFieldsKey, json(preferences.display_fields)},
        {kRecentModeKey, json(std::string(repo::to_string(preferences.sidebar_recent_mode)))},
        {kRecentLimitKey, json(repo::clamp_sidebar_recent_limit(preferences.sidebar_recent_limit))},
    }};
    for (const auto& [key, value] : values) {
      if (auto saved = save_setting(connection, key, value); !saved) return saved;
    }
    if (!transaction.commit()) return fail("storage.ui_preferences_save_failed");
    return {};
  });
}

// Reads one setting through a short-lived connection of its own, without the repository. A file
// that does not open, a missing row and an undecodable value all give nothing, and no loss is
// reported.
std::optional<repo::LanguagePreference> read_stored_language(const std::filesystem::path& state_path,
                                                             StoredLanguageRead read) {
  SqliteConnection connection;
  const bool at_rest = read == StoredLanguageRead::AtRest;
  // SQLite takes no locks on a file opened as immutable, so AtRest is right only while nothing
  // writes to it. The other mode opens the plain path with ordinary locking.
  const std::string name = at_rest ? parsing::immutable_uri(state_path) : state_path.string();
  // Read-only access means that a missing file is not created. The connection stays within this
  // call, so SQLite's own mutex is not needed, and the URI form is understood only with its flag.
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (at_rest ? SQLITE_OPEN_URI : 0);
  if (SqliteConnection::open(name, flags, connection) != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(connection.handle(), kStoredLanguageBusyTimeoutMs);
  auto stored = setting_value(connection, kLanguageKey);
  if (!stored || !*stored) return std::nullopt;
  return parse_enum_text(**stored, &repo::parse_language_preference);
}

}  // namespace vellumry::infrastructure::sqlite

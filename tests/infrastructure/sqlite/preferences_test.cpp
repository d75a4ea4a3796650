/*
 * Checks that the interface preferences survive the settings table, where each one is a JSON value
 * under its own key, and that they convert to and from a single JSON document. The database tests
 * save through the repository or plant rows with raw SQL, then compare what the repository reads
 * with what the table holds. A planted value that does not decode should cost only itself: it
 * reads as its default, its row goes, and the database's notice callback hears of it. The last
 * test needs no store, since the JSON conversion works on values alone.
 */
#include <nlohmann/json.hpp>

#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using repo::LanguagePreference;
using repo::SidebarRecentMode;
using repo::ThemePreference;
using repo::UiPreferences;

class PreferencesTest : public StoreTest {
 protected:
  // Plants a row past the repository, so a test can hold text that a save would not produce. Both
  // arguments are spliced into SQL literals and must not contain a single quote. A failed
  // assertion here returns from this helper only, and the calling test runs on.
  void store(const std::string& key, const std::string& value_json) {
    ASSERT_TRUE(exec_store(*database, "INSERT OR REPLACE INTO settings VALUES ('" + key + "', '" +
                                          value_json + "', 0)"));
  }
};

TEST_F(PreferencesTest, FreshDatabaseGivesDefaultsAndSaveWritesAllKeys) {
  auto fresh = repository->get_ui_preferences();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, UiPreferences{});
  // The comparison above would hold whatever the defaults were; this pins the actual list.
  EXPECT_EQ(fresh->display_fields, (std::vector<std::string>{"user", "assistant"}));

  // The field name "odd" must come back in its place, so the list is stored as handed over.
  UiPreferences chosen{LanguagePreference::ZhCn, ThemePreference::Dark, {"user", "tool_calls", "odd"},
                       SidebarRecentMode::Directories, 6};
  ASSERT_TRUE(repository->save_ui_preferences(chosen));
  EXPECT_EQ(*repository->get_ui_preferences(), chosen);
  // The inner query sorts by key so that the joined text does not depend on the order of the
  // writes. Strings keep their JSON quotes, while the limit is a bare number.
  EXPECT_EQ(query_store(*database, "SELECT group_concat(key || '=' || value_json, ' ') FROM "
                                   "(SELECT * FROM settings ORDER BY key)"),
            "appearance.language=\"zh-CN\" appearance.theme=\"dark\" "
            "conversation.display_fields=[\"user\",\"tool_calls\",\"odd\"] "
            "sidebar.recent_limit=6 sidebar.recent_mode=\"directories\"");
}

// A limit outside 1 to 6 becomes the default 3, not the nearest bound: 7 is stored as 3, not 6.
// Both ends of the range are stored unchanged.
TEST_F(PreferencesTest, SavedLimitIsClamped) {
  for (const auto& [handed, stored] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "3"}, {7, "3"}, {6, "6"}, {1, "1"}}) {
    UiPreferences preferences;
    preferences.sidebar_recent_limit = handed;
    ASSERT_TRUE(repository->save_ui_preferences(preferences));
    EXPECT_EQ(query_store(*database, "SELECT value_json FROM settings WHERE key = 'sidebar.recent_limit'"),
              stored);
  }
}

TEST_F(PreferencesTest, StoredValuesAreReadStrictlyOrFallBack) {
  // A case has either a check or an error code: check is called only when error_code is empty, so
  // the lost cases can leave it null.
  struct Case {
    std::string key;
    std::string value_json;
    std::string error_code;  // "lost": the value does not decode, and reads as its default
    std::function<bool(const UiPreferences&)> check;
  };
  // A value can also be replaced silently: an unknown recent mode, or a limit of 9, -1 or 2.5,
  // reads as its default without a notice. An unknown language or theme counts as lost, and letter
  // case matters there. An object such as {"en":null} is accepted as another spelling of "en".
  const std::vector<Case> cases{
      {"appearance.language", "\"zh-CN\"", "", [](auto& p) { return p.language == LanguagePreference::ZhCn; }},
      {"appearance.language", " {\"en\":null} ", "", [](auto& p) { return p.language == LanguagePreference::En; }},
      {"appearance.language", "zh-CN", "lost", nullptr},
      {"appearance.language", "\"ZH-CN\"", "lost", nullptr},
      {"appearance.language", "\"en\" x", "lost", nullptr},
      {"appearance.theme", "\"Dark\"", "lost", nullptr},
      {"conversation.display_fields", "[]", "", [](auto& p) { return p.display_fields.empty(); }},
      {"conversation.display_fields", "\"user\"", "lost", nullptr},
      {"conversation.display_fields", "[1]", "lost", nullptr},
      {"sidebar.recent_mode", "\"sideways\"", "",
       [](auto& p) { return p.sidebar_recent_mode == SidebarRecentMode::AgentsAndDirectories; }},
      {"sidebar.recent_mode", "\"agents\"", "", [](auto& p) { return p.sidebar_recent_mode == SidebarRecentMode::Agents; }},
      {"sidebar.recent_limit", "9", "", [](auto& p) { return p.sidebar_recent_limit == 3; }},
      {"sidebar.recent_limit", "-1", "", [](auto& p) { return p.sidebar_recent_limit == 3; }},
      {"sidebar.recent_limit", "2.5", "", [](auto& p) { return p.sidebar_recent_limit == 3; }},
      {"sidebar.recent_limit", "5", "", [](auto& p) { return p.sidebar_recent_limit == 5; }},
  };
  std::vector<domain::contracts::StructuredError> notices;
  database->on_notice([&](const domain::contracts::StructuredError& notice) { notices.push_back(notice); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value_json);
    // Notices and rows left by the previous case would upset the exact counts below.
    notices.clear();
    ASSERT_TRUE(exec_store(*database, "DELETE FROM settings"));
    store(c.key, c.value_json);
    // A setting beside it, read as stored whatever becomes of the other.
    if (c.key != "sidebar.recent_limit") store("sidebar.recent_limit", "5");
    auto read = repository->get_ui_preferences();
    ASSERT_TRUE(read) << read.error().code;
    if (c.error_code.empty()) {
      EXPECT_TRUE(c.check(*read));
      EXPECT_TRUE(notices.empty());
      continue;
    }
    // The one value lost, told once; the others kept.
    UiPreferences expected;
    // The neighbour holds 5 because the default is 3: had it been dropped too, the comparison
    // would show it.
    if (c.key != "sidebar.recent_limit") expected.sidebar_recent_limit = 5;
    EXPECT_EQ(*read, expected);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, "storage.state_database_damaged");
    EXPECT_EQ(notices[0].details.get().value("lost_settings", std::string()), "1");
    EXPECT_EQ(notices[0].details.get().value("lost_setting_keys", std::string()), c.key);
    // The read itself deletes the bad row, so the second read finds nothing to report and the
    // notice count stays at one.
    EXPECT_EQ(query_store(*database, "SELECT count(*) FROM settings WHERE key = '" + c.key + "'"), "0");
    EXPECT_EQ(repository->get_ui_preferences(), expected);
    EXPECT_EQ(notices.size(), 1u);
  }
}

TEST_F(PreferencesTest, FailedSaveLeavesEveryKeyAsItWas) {
  UiPreferences before{LanguagePreference::En, ThemePreference::Light, {"user"}, SidebarRecentMode::None, 2};
  // This save must come before the trigger, which fires on updates only: the rows have to exist
  // for the next save to update them.
  ASSERT_TRUE(repository->save_ui_preferences(before));
  // The third write (display fields) is refused by the database.
  ASSERT_TRUE(exec_store(*database,
                         "CREATE TRIGGER refuse_fields BEFORE UPDATE ON settings "
                         "WHEN new.key = 'conversation.display_fields' BEGIN SELECT RAISE(ABORT, 'no'); END"));
  // Every field differs from the first set, so any single value that slipped through would show.
  UiPreferences after{LanguagePreference::ZhCn, ThemePreference::Dark, {"assistant"}, SidebarRecentMode::Agents, 4};
  auto saved = repository->save_ui_preferences(after);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "storage.settings_write_failed");
  ASSERT_TRUE(exec_store(*database, "DROP TRIGGER refuse_fields"));
  // The writes made before the refused one must be undone as well, so a save is all or nothing.
  EXPECT_EQ(*repository->get_ui_preferences(), before);
}

TEST(UiPreferencesJson, BridgeFormsReadAndWrite) {
  using domain::contracts::JsonValue;
  // Malformed text would throw in the parser, so every refusal below concerns the shape or the
  // values of valid JSON.
  auto read = [](const char* text) {
    return repo::ui_preferences_from_json(JsonValue(nlohmann::json::parse(text)));
  };
  // Language is the one field given here: the others take their defaults, and an unknown key is
  // ignored.
  auto only_language = read(R"({"language":"en","unknown":1})");
  ASSERT_TRUE(only_language);
  UiPreferences expected;
  expected.language = LanguagePreference::En;
  EXPECT_EQ(*only_language, expected);

  // In an array the values go by position, and a missing tail takes the defaults: three entries
  // leave the limit at 3.
  auto array_form = read(R"(["zh-CN", {"dark":null}, ["user"]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->theme, ThemePreference::Dark);
  EXPECT_EQ(array_form->sidebar_recent_limit, 3u);

  auto unclamped = read(R"({"language":"system","sidebar_recent_limit":40})");
  ASSERT_TRUE(unclamped);
  EXPECT_EQ(unclamped->sidebar_recent_limit, 40u);  // the save clamps it

  // Refused in turn: no language, as an object and as an empty array; a sixth array entry; wrong
  // letter case; a negative and a fractional limit, which a stored row would instead read as 3; a
  // bare string; and a string where a list belongs.
  for (const char* refused : {R"({"theme":"dark"})", R"([])", R"(["en","light",[],"none",1,2])",
                              R"({"language":"EN"})", R"({"language":"en","sidebar_recent_limit":-1})",
                              R"({"language":"en","sidebar_recent_limit":1.5})", R"("en")",
                              R"({"language":"en","display_fields":"user"})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(read(refused));
  }
  EXPECT_EQ(read(R"({"theme":"dark"})").error(), "missing field `language`");

  // The text is compared whole, so the order of the keys and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(repo::ui_preferences_to_json(UiPreferences{}),
            R"({"language":"system","theme":"system","display_fields":["user","assistant"],)"
            R"("sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})");
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing

// A damaged state database is mended once the copy of it as it was is kept: an index of it is
// rebuilt from its table, or every row that can still be read is carried into a new state. The
// library, the favourites, the sidebar's recent filters and the settings then read as they did
// before the damage, as far as its rows can be read, and the next check finds the state sound.
#include <functional>
#include <thread>
#include <vector>

#include "damage.hpp"
#include "infrastructure/sqlite/database/check.hpp"
#include "infrastructure/sqlite/database/recovery.hpp"
#include "store_fixture.hpp"
#include "support/fault_vfs.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::StructuredError;

// What the library shows of the store, page by page.
struct LibraryView {
  std::vector<library::SessionSummary> sessions;
  std::vector<std::string> favourites;  // in the order they are listed
  std::uint64_t favourite_count = 0;
  library::SidebarRecentFilters recents;
  repo::UiPreferences preferences;
};

Result<LibraryView> read_view(SqliteRepository& repository) {
  LibraryView view;
  auto preferences = repository.get_ui_preferences();
  if (!preferences) return std::unexpected(preferences.error());
  view.preferences = *preferences;
  auto count = repository.count_favorite_sessions();
  if (!count) return std::unexpected(count.error());
  view.favourite_count = *count;
  for (const bool favourites : {false, true}) {
    for (std::uint64_t offset = 0;; offset += 100) {
      auto page = repository.list_sessions({.offset = offset, .limit = 100, .favorite_only = favourites});
      if (!page) return std::unexpected(page.error());
      for (auto& item : page->items) {
        if (favourites) {
          view.favourites.push_back(item.session_id.as_str());
        } else {
          view.sessions.push_back(std::move(item));
        }
      }
      if (offset + 100 >= page->total) break;
    }
  }
  auto recents = repository.list_sidebar_recent_filters(view.preferences.sidebar_recent_limit);
  if (!recents) return std::unexpected(recents.error());
  view.recents = std::move(*recents);
  return view;
}

// Whether the copy `name` in `folder` is the file `damaged` whole: its bytes, and no log that
// reading it would apply (the file was closed, its log copied back, before it was damaged).
bool kept_as_damaged(const fs::path& folder, const std::string& name, const std::string& damaged) {
  const fs::path log = folder / (name + "-wal");
  return bytes_of(folder / name) == damaged && (!fs::exists(log) || fs::file_size(log) == 0);
}

// Favourites over several pages of their table, and settings of the user's own.
const repo::UiPreferences kChosen{repo::LanguagePreference::En, repo::ThemePreference::Dark, {"user"},
                                  repo::SidebarRecentMode::Directories, 5};

class DamagedState : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto opened = SqliteDatabase::open(state(), index());
      ASSERT_TRUE(opened);
      SqliteRepository repository(*opened);
      fill_like_a_scan(repository, **opened);
    }
    auto opened = SqliteDatabase::open(state(), index());
    ASSERT_TRUE(opened);
    SqliteRepository repository(*opened);
    for (int i = 1; i <= kSessions; ++i) {
      if (i % 7 == 0) continue;
      ASSERT_TRUE(repository.set_session_favorite(SessionId("session:" + std::to_string(i)), true));
    }
    ASSERT_TRUE(repository.save_ui_preferences(kChosen));
    ASSERT_TRUE((*opened)->close());
    ASSERT_GE(std::stoi(query_file(state(), "SELECT count(*) FROM dbstat WHERE name = 'favorites' AND "
                                            "pagetype = 'leaf'")
                            .value_or("0")),
              3);
    // The view of the undamaged state, from a copy of both files.
    for (const char* name : {"state.sqlite3", "index.sqlite3"}) fs::copy_file(dir.path() / name, sound.path() / name);
    auto reference = SqliteDatabase::open(sound.path() / "state.sqlite3", sound.path() / "index.sqlite3");
    ASSERT_TRUE(reference);
    SqliteRepository reader(*reference);
    auto view = read_view(reader);
    ASSERT_TRUE(view) << view.error().to_string();
    ASSERT_EQ(view->preferences, kChosen);
    ASSERT_GT(view->favourites.size(), 300u);
    undamaged = std::move(*view);
  }

  std::shared_ptr<SqliteDatabase> open_store() {
    auto opened = SqliteDatabase::open(state(), index());
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return nullptr;
    (*opened)->on_notice([this](const StructuredError& notice) { notices.push_back(notice); });
    return *opened;
  }

  // The view equals the undamaged one; without the settings' rows, with the default settings.
  void expect_undamaged_view(SqliteRepository& repository, bool settings_readable) {
    auto view = read_view(repository);
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->sessions, undamaged.sessions);
    EXPECT_EQ(view->favourites, undamaged.favourites);
    EXPECT_EQ(view->favourite_count, undamaged.favourite_count);
    EXPECT_EQ(view->preferences, settings_readable ? kChosen : repo::UiPreferences{});
    if (settings_readable) {
      EXPECT_EQ(view->recents, undamaged.recents);
    }
  }

  fs::path state() const { return dir.path() / "state.sqlite3"; }
  fs::path index() const { return dir.path() / "index.sqlite3"; }
  TempDir dir;
  TempDir sound;
  LibraryView undamaged;
  std::vector<StructuredError> notices;
};

enum class Flip { PageHeader, IndexEntry, IndexKey };

struct StateDamage {
  std::string name;
  std::string tree;
  Flip flip;
  bool settings_readable;  // false: the only page of the settings is lost, and with it every value
  std::vector<StateLoss> lost = {};  // what the notice tells as lost
  friend void PrintTo(const StateDamage& c, std::ostream* out) { *out << c.name; }
};

class StateDamages : public DamagedState, public ::testing::WithParamInterface<StateDamage> {};

// Found at the opening, before the first answer: the first answers are whole (an index entry
// that points elsewhere answered part of the favourites, with no error, until the background
// check found it). Copied as it was, mended, told once, and found sound by the check; the next
// start reads the same.
TEST_P(StateDamages, AreMendedAndTheLibraryReadsAsBefore) {
  const StateDamage& c = GetParam();
  if (c.flip != Flip::PageHeader) {
    misdirect_index_entry(state(), c.tree, c.flip == Flip::IndexKey ? Misdirect::Key : Misdirect::Row);
  } else {
    flip(state(), leaf_offset(state(), c.tree, Leaf::Middle));
  }
  const std::string damaged = bytes_of(state());
  auto database = open_store();
  ASSERT_TRUE(database);
  {
    SqliteRepository repository(database);
    expect_undamaged_view(repository, c.settings_readable);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "storage.state_database_damaged");
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(notices[0], state_damaged(copies[0], c.lost)) << notices[0].message;
  EXPECT_TRUE(bytes_of(dir.path() / copies[0]) == damaged);
  EXPECT_EQ(query_store(*database, "PRAGMA main.integrity_check"), "ok");
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Sound);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3"), copies);
  EXPECT_FALSE(database->index_replaced());
  ASSERT_TRUE(database->close());

  auto again = open_store();
  ASSERT_TRUE(again);
  SqliteRepository repository(again);
  expect_undamaged_view(repository, c.settings_readable);
  EXPECT_EQ(check_store(*again).state, CheckVerdict::Sound);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3"), copies);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, StateDamages,
    ::testing::Values(
        // list_sessions failed at every call with storage.state_database_damaged.
        StateDamage{"favourites_key_page", "sqlite_autoindex_favorites_1", Flip::PageHeader, true},
        // Favourites listed twice or left out, without an error.
        StateDamage{"favourites_key_entry", "sqlite_autoindex_favorites_1", Flip::IndexEntry, true},
        // An entry naming no conversation: one favourite listed as none, and the count one short.
        StateDamage{"favourites_key_names_none", "sqlite_autoindex_favorites_1", Flip::IndexKey, true},
        // 0 favourites listed.
        StateDamage{"favourites_time_page", "favorites_favorited_at_idx", Flip::PageHeader, true},
        StateDamage{"favourites_time_entry", "favorites_favorited_at_idx", Flip::IndexEntry, true},
        // The rows of the lost page are put together from the two indexes, which hold every column.
        StateDamage{"favourites_page", "favorites", Flip::PageHeader, true},
        StateDamage{"settings_key_page", "sqlite_autoindex_settings_1", Flip::PageHeader, true},
        StateDamage{"settings_key_entry", "sqlite_autoindex_settings_1", Flip::IndexEntry, true},
        // The keys of the five settings are read from their index, their values are lost.
        StateDamage{"settings_page", "settings", Flip::PageHeader, false, {{"settings", 5, false}}}),
    [](const auto& param_info) { return param_info.param.name; });

// One bit of a record of the state's schema (page 1): SQLite refuses every statement on the file
// ("malformed database schema"), the opening with them. The opening keeps the file as it was,
// mends it from what its tables still hold (the schema read past the damaged record), starts and
// tells; a schema that cannot be read at all is a state the user is asked about, as a file that
// is no database.
struct SchemaDamage {
  std::string name;
  std::string text;   // the record's text the bit is flipped in
  std::size_t at;     // the byte of it whose bit 6 is flipped
  bool readable;      // false: nothing of the state can be read
  friend void PrintTo(const SchemaDamage& c, std::ostream* out) { *out << c.name; }
};

class SchemaDamages : public DamagedState, public ::testing::WithParamInterface<SchemaDamage> {};

TEST_P(SchemaDamages, AreMendedAtTheOpeningOrAskedAbout) {
  const SchemaDamage& c = GetParam();
  {
    std::string bytes = bytes_of(state());
    const std::size_t page_size = std::stoul(query_file(state(), "PRAGMA page_size").value_or("4096"));
    const std::size_t at = c.text.empty() ? 0 : bytes.find(c.text);
    ASSERT_TRUE(at < page_size) << c.text << " is not on the first page";
    bytes[at + c.at] = static_cast<char>(bytes[at + c.at] ^ 0x40);
    write_file(state(), bytes);
  }
  const std::string damaged = bytes_of(state());
  ASSERT_FALSE(query_file(state(), "PRAGMA main.journal_mode")) << "SQLite reads the damaged schema";
  auto opened = SqliteDatabase::open(state(), index());
  if (!c.readable) {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "storage.state_database_unrecognized");
    EXPECT_TRUE(bytes_of(state()) == damaged);
    return;
  }
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto database = *opened;
  database->on_notice([this](const StructuredError& notice) { notices.push_back(notice); });
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], state_damaged(copies[0])) << notices[0].message;
  EXPECT_TRUE(kept_as_damaged(dir.path(), copies[0], damaged));
  EXPECT_EQ(query_store(*database, "PRAGMA main.integrity_check"), "ok");
  {
    SqliteRepository repository(database);
    expect_undamaged_view(repository, true);
  }
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Sound);
  EXPECT_EQ(notices.size(), 1u);
  ASSERT_TRUE(database->close());

  auto again = open_store();
  ASSERT_TRUE(again);
  SqliteRepository repository(again);
  expect_undamaged_view(repository, true);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3"), copies);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SchemaDamages,
    ::testing::Values(
        // "The local data could not be opened" at every start, the favourites intact.
        SchemaDamage{"favourites_time_index", "CREATE INDEX favorites_favorited_at_idx", 8, true},
        SchemaDamage{"favourites_table", "CREATE TABLE favorites", 8, true},
        SchemaDamage{"settings_table", "CREATE TABLE settings", 8, true},
        // The page's own header: no record of the schema can be read.
        SchemaDamage{"schema_page_header", "", 100, false}),
    [](const auto& param_info) { return param_info.param.name; });

// Faults at each file call of an opening that mends a damaged schema record, or damage its whole
// check of the state finds (the check, the copy, the reads of the damaged pages, the new pages
// written over them): an opening that fails leaves the file as it was, every copy kept is the
// damaged file, and the next opening mends it with nothing lost.
TEST_F(DamagedState, AFaultDuringTheMendAtTheOpeningLosesNothing) {
  const std::string sound_bytes = bytes_of(state());
  const auto remove_state_files = [&] {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("state.sqlite3")) fs::remove(entry.path());
    }
  };
  struct Damage {
    const char* name;
    std::function<void()> make;
  };
  const Damage damages[] = {
      {"a schema record",
       [&] {
         std::string bytes = sound_bytes;
         const std::size_t at = bytes.find("CREATE TABLE favorites");
         ASSERT_NE(at, std::string::npos);
         bytes[at + 8] = static_cast<char>(bytes[at + 8] ^ 0x40);
         write_file(state(), bytes);
       }},
      {"a page of an index", [&] { flip(state(), leaf_offset(state(), "favorites_favorited_at_idx", Leaf::Middle)); }},
  };
  using vellumry::testing::FaultKind;
  using vellumry::testing::FaultVfs;
  FaultVfs& vfs = FaultVfs::install();
  for (const FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull}) for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    remove_state_files();
    write_file(state(), sound_bytes);
    damage.make();
    const std::string damaged = bytes_of(state());
    const auto restore_damaged = [&] {
      remove_state_files();
      write_file(state(), damaged);
    };
    restore_damaged();
    vfs.count(kind, dir.path());
    {
      auto counted = SqliteDatabase::open(state(), index());
      vfs.disarm();
      ASSERT_TRUE(counted) << counted.error().to_string();
      ASSERT_TRUE((*counted)->close());
    }
    const std::uint64_t calls = vfs.calls();
    ASSERT_GT(calls, 5u);
    for (std::uint64_t n = 1; n <= calls; n += std::max<std::uint64_t>(1, calls / 40)) {
      SCOPED_TRACE(std::string(vellumry::testing::fault_name(kind)) + " at call " + std::to_string(n) + " of " +
                   std::to_string(calls));
      restore_damaged();
      {
        vfs.arm(kind, n, dir.path());
        auto opened = SqliteDatabase::open(state(), index());
        vfs.disarm();
        if (opened) (void)(*opened)->close();
      }
      for (const std::string& copy : damaged_files(dir.path(), "state.sqlite3")) {
        EXPECT_TRUE(kept_as_damaged(dir.path(), copy, damaged)) << copy << " is not the damaged file";
      }
      auto again = open_store();
      ASSERT_TRUE(again);
      SqliteRepository repository(again);
      expect_undamaged_view(repository, true);
      EXPECT_EQ(query_store(*again, "PRAGMA main.integrity_check"), "ok");
      ASSERT_TRUE(again->close());
    }
  }
}

// A row the mend reads and cannot carry (a stray write left its time NULL, which its table refuses)
// is told as lost, and the rest is carried.
TEST_F(DamagedState, ARowTheMendCannotCarryIsToldAsLost) {
  const auto set_schema = [&](const std::string& from, const std::string& to) {
    const std::string version = query_file(state(), "PRAGMA schema_version").value_or("0");
    ASSERT_TRUE(exec_file(state(), "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, '" +
                                       from + "', '" + to + "') WHERE name = 'favorites'; PRAGMA schema_version = " +
                                       std::to_string(std::stoll(version) + 1)));
  };
  set_schema("favorited_at_ms INTEGER NOT NULL", "favorited_at_ms INTEGER");
  ASSERT_TRUE(exec_file(state(), "UPDATE favorites SET favorited_at_ms = NULL WHERE conversation_id = 'session:1'"));
  set_schema("favorited_at_ms INTEGER", "favorited_at_ms INTEGER NOT NULL");
  ASSERT_NE(query_file(state(), "PRAGMA integrity_check(1)"), "ok");
  auto database = open_store();
  ASSERT_TRUE(database);
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], state_damaged(copies[0], {{"favorites", 1, false}})) << notices[0].message;
  EXPECT_NE(notices[0].message.find("1 favourite could not be read and is lost"), std::string::npos)
      << notices[0].message;
  SqliteRepository repository(database);
  auto view = read_view(repository);
  ASSERT_TRUE(view) << view.error().to_string();
  std::vector<std::string> expected = undamaged.favourites;
  std::erase(expected, "session:1");
  EXPECT_EQ(view->favourites, expected);
  EXPECT_EQ(view->favourite_count, expected.size());
  EXPECT_EQ(view->preferences, kChosen);
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Sound);
  EXPECT_EQ(notices.size(), 1u);
}

// One bit of a stored setting: the theme's value is no JSON any more. It alone is lost and told,
// the file kept as it was; every other setting and favourite reads as before, at this start and
// the next.
TEST_F(DamagedState, AnUndecodableSettingIsToldAsLostAndTheOthersKept) {
  {
    std::string bytes = bytes_of(state());
    const std::size_t at = bytes.find("\"dark\"");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find("\"dark\"", at + 1), std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    write_file(state(), bytes);
  }
  const std::string damaged = bytes_of(state());
  EXPECT_EQ(query_file(state(), "PRAGMA integrity_check"), "ok");
  repo::UiPreferences expected = kChosen;
  expected.theme = repo::ThemePreference{};
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start that meets it" : "the next start");
    auto database = open_store();
    ASSERT_TRUE(database);
    SqliteRepository repository(database);
    auto view = read_view(repository);
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->preferences, expected);
    EXPECT_EQ(view->favourites, undamaged.favourites);
    EXPECT_EQ(view->recents, undamaged.recents);
    ASSERT_TRUE(database->close());
  }
  ASSERT_EQ(notices.size(), 1u);
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(kept_as_damaged(dir.path(), copies[0], damaged));
  StructuredError told = state_damaged(copies[0], {{"settings", 1, false}});
  told.with_detail("lost_setting_keys", "appearance.theme");
  EXPECT_EQ(notices[0], told) << notices[0].message;
}

// The background check that read pages damaged while the store was open before an operation
// mended them: its finding is of pages no longer there, and is neither told again nor copied
// again.
TEST_F(DamagedState, ACheckThatReadTheStateBeforeItsMendTellsNothingMore) {
  auto database = open_store();
  ASSERT_TRUE(database);
  damage_while_open(*database, [&] { flip(state(), leaf_offset(state(), "favorites", Leaf::Middle)); });
  const std::uint64_t read_at = database->state_generation();
  SqliteRepository repository(database);
  EXPECT_FALSE(read_view(repository));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(database->state_generation(), read_at);
  (void)database->note_state_damaged(read_at);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3").size(), 1u);
  expect_undamaged_view(repository, true);
}

// An operation that meets damage come while the store is open, before any check, answers it, and
// the state is mended before the next: the library does not fail at every call.
TEST_F(DamagedState, AnOperationThatMeetsTheDamageHasItMended) {
  auto database = open_store();
  ASSERT_TRUE(database);
  damage_while_open(*database, [&] { flip(state(), leaf_offset(state(), "favorites", Leaf::Middle)); });
  SqliteRepository repository(database);
  auto met = read_view(repository);
  ASSERT_FALSE(met) << "the library did not meet the damage";
  EXPECT_EQ(met.error().code, "storage.state_database_damaged");
  ASSERT_EQ(notices.size(), 1u);
  expect_undamaged_view(repository, true);
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Sound);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3").size(), 1u);
}

// While a scan's write group holds a transaction, the state is mended at the first operation of
// another thread, which commits the group first: nothing the group wrote is lost.
TEST_F(DamagedState, ADamageFoundDuringAWriteGroupIsMendedOnceTheGroupCommits) {
  auto database = open_store();
  ASSERT_TRUE(database);
  // A page that only new pages mend: they cannot replace the state's inside a transaction.
  damage_while_open(*database,
                    [&] { flip(state(), leaf_offset(state(), "favorites_favorited_at_idx", Leaf::Middle)); });
  SqliteRepository repository(database);
  ASSERT_TRUE(repository.begin_write_group());
  const std::vector<SearchSegment> segments{{"m1", 1, MessageRole::User, "grouped words", std::nullopt, std::nullopt}};
  ASSERT_TRUE(repository.replace_session_segments(catalogue(1)[0], "rev-2", segments));
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Damaged);
  // Told once mended, with what the mend could not carry.
  EXPECT_TRUE(notices.empty());
  std::thread other([&] { expect_undamaged_view(repository, true); });
  other.join();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "storage.state_database_damaged");
  EXPECT_TRUE(repository.end_write_group());
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.search_messages WHERE body = 'grouped words'"), "1");
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Sound);
}

// Faults at each file call of the mend of damage come while the store is open and of the reads
// around it (the REINDEX that fails, the new pages written over the state's): whatever fails,
// the copy kept is the damaged file as it was, nothing readable is lost, and the next start
// mends what this one could not.
TEST_F(DamagedState, AFaultDuringTheMendLosesNothing) {
  const std::string sound_bytes = bytes_of(state());
  flip(state(), leaf_offset(state(), "favorites_favorited_at_idx", Leaf::Middle));
  const std::string damaged = bytes_of(state());
  const auto open_damaged = [&] {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("state.sqlite3")) fs::remove(entry.path());
    }
    write_file(state(), sound_bytes);
    auto database = open_store();
    if (database) damage_while_open(*database, [&] { write_file(state(), damaged); });
    return database;
  };
  using vellumry::testing::FaultKind;
  using vellumry::testing::FaultVfs;
  FaultVfs& vfs = FaultVfs::install();
  // Meets the damage, then has it mended.
  const auto meet_and_mend = [&](SqliteRepository& repository) {
    (void)read_view(repository);
    (void)read_view(repository);
  };
  for (const FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull}) {
    std::uint64_t calls = 0;
    {
      auto database = open_damaged();
      ASSERT_TRUE(database);
      SqliteRepository repository(database);
      vfs.count(kind, dir.path());
      meet_and_mend(repository);
      vfs.disarm();
      calls = vfs.calls();
      ASSERT_TRUE(database->close());
    }
    ASSERT_GT(calls, 5u);
    for (std::uint64_t n = 1; n <= calls; n += std::max<std::uint64_t>(1, calls / 40)) {
      SCOPED_TRACE(std::string(vellumry::testing::fault_name(kind)) + " at call " + std::to_string(n) + " of " +
                   std::to_string(calls));
      {
        auto database = open_damaged();
        ASSERT_TRUE(database);
        SqliteRepository repository(database);
        vfs.arm(kind, n, dir.path());
        meet_and_mend(repository);
        vfs.disarm();
        (void)database->close();
      }
      for (const std::string& copy : damaged_files(dir.path(), "state.sqlite3")) {
        EXPECT_TRUE(bytes_of(dir.path() / copy) == damaged) << copy << " is not the damaged file";
      }
      auto again = open_store();
      ASSERT_TRUE(again);
      SqliteRepository repository(again);
      meet_and_mend(repository);
      expect_undamaged_view(repository, true);
      EXPECT_EQ(query_store(*again, "PRAGMA main.integrity_check"), "ok");
      ASSERT_TRUE(again->close());
    }
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing

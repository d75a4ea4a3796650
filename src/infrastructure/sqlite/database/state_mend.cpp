#include "infrastructure/sqlite/database/state_mend.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/sqlite/database/check.hpp"
#include "infrastructure/sqlite/database/schema.hpp"

namespace vellumry::infrastructure::sqlite {

namespace {

struct ValueFree {
  void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
};
using OwnedValue = std::unique_ptr<sqlite3_value, ValueFree>;

// What is known of one row of a damaged table: a value for each column, or none yet.
struct CarriedRow {
  std::vector<OwnedValue> values;
  bool whole = false;  // read from the table itself, not put together from its indexes
};

struct IndexLayout {
  std::string name;
  std::vector<std::size_t> columns;  // positions in the table's columns
};

// A table of the state as this version makes it, with the indexes its values can be read back
// from (an index on an expression gives none).
struct TableLayout {
  std::string name;
  std::vector<std::string> columns;
  std::vector<IndexLayout> indexes;
};

std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& column : columns) list += (list.empty() ? "" : ", ") + sql_identifier(column);
  return list;
}

// The first column of every row `sql` gives, with `name` bound to its first parameter when given.
std::optional<std::vector<std::string>> texts(SqliteConnection& connection, const std::string& sql,
                                              const std::optional<std::string>& name = std::nullopt) {
  auto statement = connection.prepare(sql);
  if (!statement || (name && !statement->bind_text(1, *name))) return std::nullopt;
  std::vector<std::string> found;
  StepResult step = StepResult::Row;
  while ((step = statement->step()) == StepResult::Row) {
    auto text = statement->text_column(0);
    if (!text) return std::nullopt;
    found.push_back(std::move(*text));
  }
  if (step != StepResult::Done) return std::nullopt;
  return found;
}

std::optional<std::vector<TableLayout>> layouts_of(SqliteConnection& fresh) {
  auto tables = texts(fresh,
                      "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite%' "
                      "ORDER BY name");
  if (!tables) return std::nullopt;
  std::vector<TableLayout> layouts;
  for (std::string& table : *tables) {
    TableLayout layout{std::move(table), {}, {}};
    auto columns = texts(fresh, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", layout.name);
    auto indexes = texts(fresh, "SELECT name FROM pragma_index_list(?1) ORDER BY name", layout.name);
    if (!columns || !indexes) return std::nullopt;
    layout.columns = std::move(*columns);
    for (std::string& index : *indexes) {
      auto statement = fresh.prepare("SELECT cid FROM pragma_index_info(?1) ORDER BY seqno");
      if (!statement || !statement->bind_text(1, index)) return std::nullopt;
      IndexLayout readable{std::move(index), {}};
      bool plain = true;
      while (statement->step() == StepResult::Row) {
        const auto column = statement->int64_column(0);
        if (!column || *column < 0 || static_cast<std::size_t>(*column) >= layout.columns.size()) {
          plain = false;
          break;
        }
        readable.columns.push_back(static_cast<std::size_t>(*column));
      }
      if (plain && !readable.columns.empty()) layout.indexes.push_back(std::move(readable));
    }
    layouts.push_back(std::move(layout));
  }
  return layouts;
}

bool reindex(SqliteConnection& connection, const std::vector<TableLayout>& layouts) {
  SqliteTransaction transaction(connection);
  if (!transaction.begin("BEGIN IMMEDIATE")) return false;
  for (const TableLayout& layout : layouts) {
    if (!connection.execute("REINDEX main." + sql_identifier(layout.name))) return false;
  }
  return transaction.commit();
}

using Rows = std::map<std::int64_t, CarriedRow>;

// What was read of one table of the damaged state.
struct ReadRows {
  Rows rows;
  // Every row of the table is among `rows` (whole or not): its scan, or a scan of one of its
  // indexes, which holds an entry for each row, read to its end.
  bool all_seen = false;
};

// Rows of `layout` as `sql` gives them (the row id, then the table's columns), up to the first it
// cannot read; whether it read them all.
bool read_table_rows(SqliteConnection& damaged, const TableLayout& layout, const std::string& sql, Rows& rows) {
  auto statement = damaged.prepare(sql);
  if (!statement) return false;
  StepResult step = StepResult::Row;
  while ((step = statement->step()) == StepResult::Row) {
    const auto rowid = statement->int64_column(0);
    if (!rowid) return false;
    CarriedRow& row = rows[*rowid];
    row.values.clear();
    for (std::size_t column = 0; column < layout.columns.size(); ++column) {
      row.values.emplace_back(sqlite3_value_dup(sqlite3_column_value(statement->raw(), static_cast<int>(column) + 1)));
    }
    row.whole = true;
  }
  return step == StepResult::Done;
}

// Every readable row of `layout` in the damaged state: by a scan of the table up to a damaged
// page, then by the row id each index names (a lookup crosses no other leaf), and for a row the
// table cannot give, the values its indexes hold.
ReadRows readable_rows(SqliteConnection& damaged, const TableLayout& layout) {
  ReadRows read;
  Rows& rows = read.rows;
  const std::string table = "main." + sql_identifier(layout.name);
  const std::string columns = column_list(layout.columns);
  read.all_seen = read_table_rows(damaged, layout,
                                  "SELECT rowid, " + columns + " FROM " + table + " NOT INDEXED ORDER BY rowid", rows);

  std::set<std::int64_t> looked_up;
  for (const IndexLayout& index : layout.indexes) {
    std::vector<std::string> indexed;
    for (const std::size_t column : index.columns) indexed.push_back(layout.columns[column]);
    auto entries = damaged.prepare("SELECT rowid, " + column_list(indexed) + " FROM " + table + " INDEXED BY " +
                                   sql_identifier(index.name));
    if (!entries) continue;
    StepResult step = StepResult::Row;
    while ((step = entries->step()) == StepResult::Row) {
      const auto rowid = entries->int64_column(0);
      if (!rowid) {
        step = StepResult::Error;
        break;
      }
      CarriedRow& row = rows[*rowid];
      if (!row.whole && looked_up.insert(*rowid).second) {
        std::map<std::int64_t, CarriedRow> single;
        read_table_rows(damaged, layout, "SELECT rowid, " + columns + " FROM " + table + " WHERE rowid = " +
                                             std::to_string(*rowid),
                        single);
        if (auto found = single.find(*rowid); found != single.end() && found->second.whole) {
          row = std::move(found->second);
          continue;
        }
      }
      if (row.whole) continue;
      row.values.resize(layout.columns.size());
      for (std::size_t at = 0; at < index.columns.size(); ++at) {
        OwnedValue& value = row.values[index.columns[at]];
        if (!value) value.reset(sqlite3_value_dup(sqlite3_column_value(entries->raw(), static_cast<int>(at) + 1)));
      }
    }
    if (step == StepResult::Done) read.all_seen = true;
  }
  return read;
}

// Whether the fresh state's table holds the row `rowid`; nullopt when that cannot be read.
std::optional<bool> holds_row(SqliteConnection& fresh, const TableLayout& layout, std::int64_t rowid) {
  auto statement =
      fresh.prepare("SELECT EXISTS (SELECT 1 FROM main." + sql_identifier(layout.name) + " WHERE rowid = ?1)");
  if (!statement || !statement->bind_int64(1, rowid) || statement->step() != StepResult::Row) return std::nullopt;
  const auto held = statement->int64_column(0);
  if (!held) return std::nullopt;
  return *held != 0;
}

// Writes `rows` into the fresh state's table. Rows put together from indexes go first and give
// way to any row read whole; a row missing a value its table requires, or one its table refuses,
// is left out, and counted in `lost`.
bool write_rows(SqliteConnection& fresh, const TableLayout& layout, const Rows& rows, std::uint64_t& lost) {
  std::string parameters = "?1";
  for (std::size_t column = 0; column < layout.columns.size(); ++column) {
    parameters += ", ?" + std::to_string(column + 2);
  }
  const std::string into = " INTO main." + sql_identifier(layout.name) + " (rowid, " + column_list(layout.columns) +
                           ") VALUES (" + parameters + ")";
  for (const bool whole : {false, true}) {
    auto insert = fresh.prepare((whole ? "INSERT OR REPLACE" : "INSERT OR IGNORE") + into);
    if (!insert) return false;
    for (const auto& [rowid, row] : rows) {
      if (row.whole != whole) continue;
      if (!insert->bind_int64(1, rowid)) return false;
      for (std::size_t column = 0; column < layout.columns.size(); ++column) {
        const int parameter = static_cast<int>(column) + 2;
        sqlite3_value* value = column < row.values.size() ? row.values[column].get() : nullptr;
        if ((value != nullptr ? sqlite3_bind_value(insert->raw(), parameter, value)
                              : sqlite3_bind_null(insert->raw(), parameter)) != SQLITE_OK) {
          return false;
        }
      }
      (void)insert->step();  // a row its table refuses is left out, and counted below
      insert->reset();
    }
  }
  // A row replaced by a later one of the same key is lost as well.
  for (const auto& [rowid, row] : rows) {
    const auto held = holds_row(fresh, layout, rowid);
    if (!held) return false;
    if (!*held) ++lost;
  }
  return true;
}

std::optional<SqliteConnection> memory_database() {
  SqliteConnection connection;
  if (SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             connection) != SQLITE_OK) {
    return std::nullopt;
  }
  return connection;
}

// An empty state database in memory, made as this version makes it, with pages of `page_size`:
// the damaged one's, as they are to replace its pages, which in write-ahead mode keep their size.
std::optional<SqliteConnection> fresh_state(std::int64_t page_size) {
  auto fresh = memory_database();
  if (!fresh || !fresh->execute("PRAGMA main.page_size = " + std::to_string(page_size)) ||
      !create_state_schema(*fresh)) {
    return std::nullopt;
  }
  return fresh;
}

// Replaces the pages of the connection's state with those of `fresh`, in one write transaction
// of the state: a failure or a crash midway leaves the damaged pages as they were.
bool replace_state_pages(SqliteConnection& connection, SqliteConnection& fresh) {
  sqlite3_backup* backup = sqlite3_backup_init(connection.handle(), "main", fresh.handle(), "main");
  if (backup == nullptr) return false;
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  return stepped == SQLITE_DONE && finished == SQLITE_OK;
}

// Every readable row of the damaged state into `fresh`, in one transaction; what could not be
// carried into `lost`.
bool carry_rows(SqliteConnection& damaged, SqliteConnection& fresh, const std::vector<TableLayout>& layouts,
                std::vector<StateLoss>& lost) {
  SqliteTransaction transaction(fresh);
  if (!transaction.begin()) return false;
  // What a new state holds (the settings' seed) is no row of the damaged one.
  for (const TableLayout& layout : layouts) {
    if (!fresh.execute("DELETE FROM main." + sql_identifier(layout.name))) return false;
  }
  for (const TableLayout& layout : layouts) {
    const ReadRows read = readable_rows(damaged, layout);
    StateLoss loss{layout.name, 0, !read.all_seen};
    if (!write_rows(fresh, layout, read.rows, loss.rows)) return false;
    if (loss.rows > 0 || loss.unseen_rows) lost.push_back(std::move(loss));
  }
  return transaction.commit();
}

// A copy in memory of the pages of the state on `damaged` (through its log), read with
// writable_schema: schema records that do not parse are passed over instead of refusing every
// statement ("malformed database schema").
std::optional<SqliteConnection> copy_of_pages(SqliteConnection& damaged) {
  auto copy = memory_database();
  if (!copy || !replace_state_pages(*copy, damaged) || !copy->execute("PRAGMA writable_schema = ON")) {
    return std::nullopt;
  }
  return copy;
}

// `copy` (of copy_of_pages), its schema records made this version's own again: a record one
// changed bit made unreadable (its text, its name) otherwise hides the table or index it names.
// Each record of `fresh` takes the place of the copy's of the same name, or else of the same row
// (the script makes them in one order), keeping its root page; records of no object of ours are
// dropped. Copied once more, so that the schema it is read with is the one written.
std::optional<SqliteConnection> with_schema_restored(SqliteConnection& copy, SqliteConnection& fresh) {
  {
    auto ours = fresh.prepare("SELECT rowid, type, name, tbl_name, sql FROM main.sqlite_schema ORDER BY rowid");
    auto restore = copy.prepare(
        "UPDATE main.sqlite_schema SET type = ?2, name = ?3, tbl_name = ?4, sql = ?5 WHERE rowid = "
        "coalesce((SELECT rowid FROM main.sqlite_schema WHERE name = ?3), ?1)");
    auto drop = copy.prepare(
        "DELETE FROM main.sqlite_schema WHERE name NOT IN (SELECT value FROM json_each(?1))");
    if (!ours || !restore || !drop) return std::nullopt;
    SqliteTransaction transaction(copy);
    if (!transaction.begin()) return std::nullopt;
    std::string names = "[";
    StepResult step = StepResult::Row;
    while ((step = ours->step()) == StepResult::Row) {
      for (int column = 0; column < 5; ++column) {
        if (sqlite3_bind_value(restore->raw(), column + 1, sqlite3_column_value(ours->raw(), column)) != SQLITE_OK) {
          return std::nullopt;
        }
      }
      if (!restore->run()) return std::nullopt;
      restore->reset();
      auto name = ours->text_column(2);
      if (!name) return std::nullopt;
      names += (names.size() > 1 ? ",\"" : "\"") + *name + "\"";  // names of our own making: no quotes in them
    }
    if (step != StepResult::Done || !drop->bind_text(1, names + "]") || !drop->run() || !transaction.commit()) {
      return std::nullopt;
    }
  }
  auto restored = memory_database();
  if (!restored || !replace_state_pages(*restored, copy)) return std::nullopt;
  return restored;
}

}  // namespace

StateMendOutcome mend_state_database(SqliteConnection& connection) {
  StateMendOutcome outcome;
  auto copy = copy_of_pages(connection);
  const auto page_size = copy ? copy->pragma_integer("main", "page_size") : std::nullopt;
  auto fresh = page_size ? fresh_state(*page_size) : std::nullopt;
  const auto layouts = fresh ? layouts_of(*fresh) : std::nullopt;
  if (!layouts) return outcome;
  // Entries that point elsewhere and damaged index pages are mended from the tables; a REINDEX
  // that meets a damaged table page, or a schema that does not parse, fails and is rolled back.
  const auto sound = [&] { return check_attached_database(connection, "main") == CheckVerdict::Sound; };
  if (reindex(connection, *layouts)) {
    if (sound()) {
      outcome.mend = StateMend::Reindexed;
      return outcome;
    }
    copy = copy_of_pages(connection);  // the rows as the REINDEX left them
    if (!copy) return outcome;
  }
  auto source = with_schema_restored(*copy, *fresh);
  std::vector<StateLoss> lost;
  if (!source || !carry_rows(*source, *fresh, *layouts, lost) || !replace_state_pages(connection, *fresh) ||
      !sound()) {
    return outcome;
  }
  outcome.mend = StateMend::Rebuilt;
  outcome.lost = std::move(lost);
  return outcome;
}

}  // namespace vellumry::infrastructure::sqlite

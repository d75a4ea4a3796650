#include "infrastructure/sqlite/search/tie_walk.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>

namespace vellumry::infrastructure::sqlite {
namespace {

constexpr const char* kFilterFunction = "vellumry_tied_row";
// The type name of the filter pointer bound to the function's second argument.
constexpr const char* kFilterType = "vellumry_tie_walk_filter";

// The order of the index itself, from either end. Only the rowid and the indexed time are read,
// so no row of the table is.
constexpr std::string_view kNewestFirstSql =
    "SELECT message_rowid FROM idx.search_messages INDEXED BY search_messages_time_idx"
    " WHERE vellumry_tied_row(message_rowid, ?1)"
    " ORDER BY COALESCE(created_at_ms, 0) DESC, message_rowid ASC";
constexpr std::string_view kOldestFirstSql =
    "SELECT message_rowid FROM idx.search_messages INDEXED BY search_messages_time_idx"
    " WHERE vellumry_tied_row(message_rowid, ?1)"
    " ORDER BY COALESCE(created_at_ms, 0) ASC, message_rowid DESC";

// Each walk lets out an entry that is no tied row every so many entries, so that the two walks
// take turns and the entries passed are counted as they go: at most kEntriesPerTurn, and about
// kTurnsPerBudget turns within the entries the walks may pass.
constexpr std::uint64_t kEntriesPerTurn = 2048;
constexpr std::uint64_t kFewestEntriesPerTurn = 64;
constexpr std::uint64_t kTurnsPerBudget = 8;
// The end that needs more rows walks this much less in each turn: it is there for a tie bunched at
// its end, whose rows it passes at once, and costs the likelier walk from the other end only this
// share more.
constexpr std::uint64_t kLongerEndShare = 4;
// Tied rows spanning at most this many rowids per row are told apart by a bitmap; sparser ones by
// a search of the sorted rowids.
constexpr std::int64_t kBitmapRowidsPerRow = 64;

// The tied rows, as the filter asks for them.
class TiedRows {
 public:
  explicit TiedRows(const std::vector<std::int64_t>& rowids) : rowids_(rowids) {
    if (rowids.empty()) return;
    low_ = rowids.front();
    const std::int64_t span = rowids.back() - rowids.front();
    if (span >= 0 && span / kBitmapRowidsPerRow <= static_cast<std::int64_t>(rowids.size())) {
      bits_.assign(static_cast<std::size_t>(span / 64 + 1), 0);
      for (const std::int64_t rowid : rowids) {
        const auto at = static_cast<std::uint64_t>(rowid - low_);
        bits_[at / 64] |= std::uint64_t{1} << (at % 64);
      }
    }
  }
  bool holds(std::int64_t rowid) const {
    if (bits_.empty()) return std::binary_search(rowids_.begin(), rowids_.end(), rowid);
    if (rowid < low_) return false;
    const auto at = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(low_);
    return at / 64 < bits_.size() && (bits_[at / 64] >> (at % 64) & 1) != 0;
  }

 private:
  const std::vector<std::int64_t>& rowids_;
  std::int64_t low_ = 0;
  std::vector<std::uint64_t> bits_;
};

// One walk's filter: the entries it has passed.
struct WalkFilter {
  const TiedRows* tied = nullptr;
  std::uint64_t turn = kEntriesPerTurn;
  std::uint64_t entries = 0;
};

// vellumry_tied_row(rowid, filter): 1 for a tied row, and for the last entry of every turn.
void tied_row(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* filter = argc == 2 ? static_cast<WalkFilter*>(sqlite3_value_pointer(argv[1], kFilterType)) : nullptr;
  if (filter == nullptr || filter->tied == nullptr) {
    sqlite3_result_error(context, "vellumry_tied_row: no filter", -1);
    return;
  }
  ++filter->entries;
  const bool turn = filter->entries % filter->turn == 0;
  sqlite3_result_int(context, turn || filter->tied->holds(sqlite3_value_int64(argv[0])) ? 1 : 0);
}

// One end's walk: its statement, its filter and the tied rows it has met.
struct Walk {
  SqliteStatement* statement = nullptr;
  WalkFilter filter;
  std::size_t wanted = 0;
  std::vector<std::int64_t> found;
};

// Steps the walk until it has its rows or has taken its turn. False when it failed (the
// statement failed, or the index ended first).
bool take_turn(Walk& walk, const TiedRows& tied) {
  sqlite3_stmt* raw = walk.statement->raw();
  while (walk.found.size() < walk.wanted) {
    const std::uint64_t before = walk.filter.entries;
    if (sqlite3_step(raw) != SQLITE_ROW) return false;
    const std::int64_t rowid = sqlite3_column_int64(raw, 0);
    if (tied.holds(rowid)) walk.found.push_back(rowid);
    // An entry let out for the turn (a tied row can be one too) ends it.
    if (walk.filter.entries / walk.filter.turn != before / walk.filter.turn) return true;
  }
  return true;
}

}  // namespace

bool register_tie_walk_function(SqliteConnection& connection) {
  return sqlite3_create_function_v2(connection.handle(), kFilterFunction, 2,
                                    SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, tied_row, nullptr, nullptr,
                                    nullptr) == SQLITE_OK;
}

std::optional<TieWalk> walk_tie(SqliteConnection& connection, const std::vector<std::int64_t>& tied,
                                std::size_t newest, std::size_t oldest, std::size_t most_entries) {
  newest = std::min(newest, tied.size());
  oldest = std::min(oldest, tied.size());
  if (newest == 0) return TieWalk{false, {}};
  if (oldest == 0) return TieWalk{true, {}};
  const TiedRows rows(tied);
  // Released on return, the statements are reset and their bindings cleared, the filters' too.
  // An index of times that is missing, or a connection without the filter, fails to prepare.
  auto newest_first = connection.cached(kNewestFirstSql);
  if (!newest_first) return std::nullopt;
  auto oldest_first = connection.cached(kOldestFirstSql);
  if (!oldest_first) return std::nullopt;
  Walk walks[2];
  walks[0].statement = &**newest_first;
  walks[0].wanted = newest;
  walks[1].statement = &**oldest_first;
  walks[1].wanted = oldest;
  // The end that needs fewer rows walks first, and most: were the tie spread evenly, it is the
  // shorter walk.
  const int first = oldest < newest ? 1 : 0;
  const std::uint64_t turn = std::clamp<std::uint64_t>(most_entries / kTurnsPerBudget, kFewestEntriesPerTurn, kEntriesPerTurn);
  for (Walk& walk : walks) {
    walk.filter.tied = &rows;
    walk.filter.turn = &walk == &walks[first] ? turn : std::max(turn / kLongerEndShare, kFewestEntriesPerTurn);
    walk.found.reserve(walk.wanted);
    if (sqlite3_bind_pointer(walk.statement->raw(), 1, &walk.filter, kFilterType, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
  }
  for (;;) {
    for (const int end : {first, 1 - first}) {
      Walk& walk = walks[end];
      if (!take_turn(walk, rows)) return std::nullopt;
      if (walk.found.size() == walk.wanted) {
        if (end == 1) std::reverse(walk.found.begin(), walk.found.end());
        return TieWalk{end == 1, std::move(walk.found)};
      }
      if (walks[0].filter.entries + walks[1].filter.entries >= most_entries) return std::nullopt;
    }
  }
}

}  // namespace vellumry::infrastructure::sqlite

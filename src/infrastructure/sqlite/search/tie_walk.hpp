// Puts rows that tie on relevance in the literal page's order (newest first, then stored order)
// by walking the index of times, which holds every message's time beside its rowid in exactly
// that order. Reading a tied row's time instead reads its table page, 64 KiB of message bodies,
// and the rows of a tie spread over a long history sit on as many pages as there are rows; the
// index packs thousands of entries into a page. The walk runs inside SQLite: a function of our
// own tells the tied rows from the others, so only those come out of the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

// Registers the walk's filter; once per connection. False when SQLite refuses it; ties are then
// ordered from their rows' own times.
bool register_tie_walk_function(SqliteConnection& connection);

// Which end of the tie a walk found, and its rows in the literal order.
struct TieWalk {
  // The `newest` rows of the tie, newest first: or, when `from_oldest`, its `oldest` rows, also
  // newest first (the tie's last rows in order).
  bool from_oldest = false;
  std::vector<std::int64_t> rows;
};

// Walks the index of times from both ends in turns (the end that needs fewer rows first, and in
// the longer turns), until one end has passed the tie's `newest` newest rows or its `oldest`
// oldest ones (`tied`: the tie's rowids, ascending and distinct). Both walks together pass at most
// `most_entries` entries. nullopt when neither end got there within them, when the index ended
// first (a tied row it does not hold), or when the walk cannot be prepared (no index of times, or
// no filter): the caller orders the tie otherwise.
std::optional<TieWalk> walk_tie(SqliteConnection& connection, const std::vector<std::int64_t>& tied,
                                std::size_t newest, std::size_t oldest, std::size_t most_entries);

}  // namespace vellumry::infrastructure::sqlite

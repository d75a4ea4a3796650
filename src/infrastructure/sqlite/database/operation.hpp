// How every store operation runs: under the connection lock, with any exception turned into the
// operation's own error. An exception that unwinds while the lock is held marks the connection
// broken (see SqliteDatabase::Guard) before it is caught here.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

template <typename Body>
auto with_connection(SqliteDatabase& database, std::string_view error_code, Body&& body)
    -> std::invoke_result_t<Body, SqliteConnection&> {
  try {
    auto guard = database.connection();
    if (!guard) return std::unexpected(guard.error());
    return guard->conclude(std::forward<Body>(body)(**guard));
  } catch (...) {
    return std::unexpected(storage_error(error_code));
  }
}

// The same for work done outside the lock (decoding after the lock is released).
template <typename Body>
auto without_connection(std::string_view error_code, std::string_view message, Body&& body)
    -> std::invoke_result_t<Body> {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return std::unexpected(storage_error(error_code, message));
  }
}

// An error result of any Result<T>.
inline auto fail(std::string_view code, std::string_view message = kOperationFailed) {
  return std::unexpected(storage_error(code, message));
}

// What an operation answers when a value this program stored in the index no longer decodes as
// what it wrote: a JSON column, an enum, a run's payload, a column holding another type than it
// was written with. A stray write inside a row leaves every page sound, so SQLite says nothing,
// and the row would fail every later read of it: the index is damaged, and the operation's end
// sets it aside like any other damage (SqliteDatabase::settle_operation), answering that instead.
inline auto undecodable(SqliteConnection& connection, domain::contracts::StructuredError error) {
  connection.note_index_value_undecodable();
  return std::unexpected(std::move(error));
}
inline auto undecodable(SqliteConnection& connection, std::string_view code, std::string_view message = kDecodeFailed) {
  return undecodable(connection, storage_error(code, message));
}
inline auto undecodable(const SqliteStatement& row, std::string_view code, std::string_view message = kDecodeFailed) {
  row.note_index_value_undecodable();
  return std::unexpected(storage_error(code, message));
}
// The same for a value read from the index under `generation` and decoded after the lock was let
// go: the index is set aside at once, unless another has taken its place meanwhile (`error` is
// then answered).
inline auto undecodable(SqliteDatabase& database, std::uint64_t generation, domain::contracts::StructuredError error) {
  if (auto set_aside = database.set_aside_checked_index(generation)) return std::unexpected(std::move(*set_aside));
  return std::unexpected(std::move(error));
}

}  // namespace vellumry::infrastructure::sqlite

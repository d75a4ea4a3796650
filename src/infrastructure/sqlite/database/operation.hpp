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

}  // namespace vellumry::infrastructure::sqlite

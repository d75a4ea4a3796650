// The interface language the user chose, read straight from a state database that this process
// cannot open as its store (another instance holds the data folder, or the store refused the
// file): read only, nothing created, so that what this process says before it quits is in the
// user's language.
#pragma once

#include <filesystem>
#include <optional>

#include "application/repository/ui_preferences.hpp"

namespace vellumry::infrastructure::sqlite {

enum class StoredLanguageRead {
  // Another process may be writing the file: an ordinary read-only connection, which takes part
  // in its locking (and, for a database in WAL mode, uses its side files).
  Shared,
  // Nobody writes the file (this process holds the data folder): read as immutable, so that not
  // even the side files of a WAL database are created beside it.
  AtRest,
};

// The stored language preference; none when the file cannot be opened or read, holds no such
// setting, or holds one that does not decode. Never changes the file.
std::optional<application::repository::LanguagePreference> read_stored_language(
    const std::filesystem::path& state_path, StoredLanguageRead read = StoredLanguageRead::Shared);

}  // namespace vellumry::infrastructure::sqlite

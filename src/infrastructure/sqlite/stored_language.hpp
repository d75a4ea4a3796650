// The interface language the user chose, read straight from a state database that this process
// cannot open as its store (another instance holds the data folder): read only, nothing created,
// so that what this process says before it quits is in the user's language.
#pragma once

#include <filesystem>
#include <optional>

#include "application/repository/ui_preferences.hpp"

namespace vellumry::infrastructure::sqlite {

// The stored language preference; none when the file cannot be opened or read, holds no such
// setting, or holds one that does not decode. Never creates or changes the file.
std::optional<application::repository::LanguagePreference> read_stored_language(
    const std::filesystem::path& state_path);

}  // namespace vellumry::infrastructure::sqlite

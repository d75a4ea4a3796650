/*
 * Maps source location kinds to their texts and back through one shared table, so the two
 * directions agree.
 */
#include "application/repository/session_repository.hpp"

#include <array>
#include <utility>

namespace vellumry::application::repository {

namespace {
// A new enumerator needs a row here and a larger array size; without the row it would be written
// as "installed_application" and parsed back as that kind.
constexpr std::array<std::pair<SourceLocationKind, std::string_view>, 4> kKindTexts{{
    {SourceLocationKind::InstalledApplication, "installed_application"},
    {SourceLocationKind::UserSelectedDirectory, "user_selected_directory"},
    {SourceLocationKind::ExportArchive, "export_archive"},
    {SourceLocationKind::IndividualFile, "individual_file"},
}};
}  // namespace

std::string_view to_string(SourceLocationKind kind) {
  for (const auto& [value, text] : kKindTexts) {
    if (value == kind) return text;
  }
  return "installed_application";
}

std::optional<SourceLocationKind> parse_source_location_kind(std::string_view text) {
  for (const auto& [value, name] : kKindTexts) {
    if (name == text) return value;
  }
  // No fallback here, unlike to_string: unknown or empty text yields no kind.
  return std::nullopt;
}

}  // namespace vellumry::application::repository

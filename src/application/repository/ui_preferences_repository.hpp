// UiPreferencesRepository: reads and saves the interface preferences of the state database.
#pragma once

#include "application/repository/ui_preferences.hpp"
#include "domain/contracts/error.hpp"

namespace vellumry::application::repository {

class UiPreferencesRepository {
 public:
  virtual ~UiPreferencesRepository() = default;

  // Absent keys take their defaults; an unreadable mode or limit reads as its default.
  virtual domain::contracts::Result<UiPreferences> get_ui_preferences() = 0;
  // Writes all five keys in one transaction (the limit clamped), or none of them.
  virtual domain::contracts::Result<void> save_ui_preferences(const UiPreferences& preferences) = 0;
};

}  // namespace vellumry::application::repository

// Internal: the snake_case names of an enumeration, indexed by its values in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vellumry::domain::contracts::detail {

template <typename Enum, std::size_t N>
constexpr std::string_view enum_name(const std::array<std::string_view, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

// Exact, case-sensitive match.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> enum_from_name(const std::array<std::string_view, N>& names,
                                             std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace vellumry::domain::contracts::detail

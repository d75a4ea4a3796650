// Case folding of ASCII letters only: header names, protocol words, font family names and
// environment values compare without regard to case in their ASCII letters, whatever else they
// hold.
#pragma once

#include <algorithm>
#include <string_view>

namespace vellumry::domain::contracts {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace vellumry::domain::contracts

// Damage as a failing disk or a stray write leaves it: 64 bits flipped in one page of a database.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {

// Flips 64 bits at `offset`: the damage a failing disk or a stray write leaves.
inline void flip(const fs::path& path, std::uintmax_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::array<char, 8> bytes{};
  file.read(bytes.data(), bytes.size());
  for (char& byte : bytes) byte = static_cast<char>(~byte);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), bytes.size());
}

// A leaf page of a table or index, found with SQLite's page statistics: the middle one in the
// file, or the first in key order; its first bytes are its header, which SQLite checks whenever
// it reads the page.
enum class Leaf { Middle, First };
inline std::uintmax_t leaf_offset(const fs::path& database, const std::string& name, Leaf leaf) {
  const std::string pages = "FROM dbstat WHERE name = '" + name + "' AND pagetype = 'leaf'";
  auto page = query_file(database, leaf == Leaf::First ? "SELECT pageno " + pages + " ORDER BY path LIMIT 1"
                                                        : "SELECT pageno " + pages +
                                                              " ORDER BY pageno LIMIT 1 OFFSET (SELECT count(*) / 2 " +
                                                              pages + ")");
  EXPECT_TRUE(page && !page->empty()) << name;
  auto size = query_file(database, "PRAGMA page_size");
  return (std::stoull(page.value_or("2")) - 1) * std::stoull(size.value_or("4096"));
}

}  // namespace vellumry::infrastructure::sqlite::testing

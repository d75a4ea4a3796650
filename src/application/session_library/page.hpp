// Page: one page of a paged query (the session list, search hits).
#pragma once

#include <cstdint>
#include <vector>

#include "domain/contracts/json_text.hpp"

namespace vellumry::application::session_library {

template <typename Item>
struct Page {
  std::vector<Item> items;
  std::uint64_t offset = 0;  // as the query asked, also beyond the last row
  std::uint64_t limit = 0;   // the effective limit
  std::uint64_t total = 0;   // all matches, independent of offset and limit
  friend bool operator==(const Page&, const Page&) = default;
};

// {"items":[...],"offset":..,"limit":..,"total":..}; items are written with their own
// write_json overload (found by argument-dependent lookup).
template <typename Item>
void write_json(domain::contracts::JsonTextWriter& writer, const Page<Item>& page) {
  writer.begin_object();
  writer.key("items").begin_array();
  for (const auto& item : page.items) write_json(writer, item);
  writer.end_array();
  writer.key("offset").number(page.offset);
  writer.key("limit").number(page.limit);
  writer.key("total").number(page.total);
  writer.end_object();
}

}  // namespace vellumry::application::session_library

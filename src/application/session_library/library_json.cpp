/*
 * Turns the library's counts and sidebar recents into JSON by driving a JsonTextWriter that the
 * caller supplies. Each function opens and closes exactly one object, so the results can stand as
 * values or array elements inside a larger document. The filters function relies on this: it calls
 * the agent and directory functions once per element. The key order a reader sees is simply the
 * order of the calls here.
 */
#include "application/session_library/library_json.hpp"

namespace vellumry::application::session_library {

using domain::contracts::JsonTextWriter;

void write_json(JsonTextWriter& writer, const WorkingDirectoryCount& count) {
  writer.begin_object();
  writer.key("working_directory").string(count.working_directory);
  writer.key("session_count").number(count.session_count);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const RecentAgent& agent) {
  writer.begin_object();
  writer.key("product_id").string(agent.product_id);
  writer.key("product_name").string(agent.product_name);
  writer.key("session_count").number(agent.session_count);
  writer.key("last_active_at");
  domain::contracts::write_json(writer, agent.last_active_at);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const RecentDirectory& directory) {
  writer.begin_object();
  writer.key("working_directory").string(directory.working_directory);
  writer.key("session_count").number(directory.session_count);
  writer.key("last_active_at");
  domain::contracts::write_json(writer, directory.last_active_at);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const SidebarRecentFilters& filters) {
  writer.begin_object();
  writer.key("agents").begin_array();
  // An empty list still writes its key with an empty array, so neither key is missing from the
  // object.
  for (const auto& agent : filters.agents) write_json(writer, agent);
  writer.end_array();
  writer.key("directories").begin_array();
  for (const auto& directory : filters.directories) write_json(writer, directory);
  writer.end_array();
  writer.end_object();
}

void write_product_counts(JsonTextWriter& writer, const std::map<std::string, std::uint64_t>& counts) {
  writer.begin_object();
  // The map yields its keys in ascending order and holds each once, so counts for "b" and "a" come
  // out as {"a":1,"b":2}, and an empty map as {}.
  for (const auto& [product_id, count] : counts) writer.key(product_id).number(count);
  writer.end_object();
}

}  // namespace vellumry::application::session_library

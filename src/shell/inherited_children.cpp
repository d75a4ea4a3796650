/*
 * Lists the direct children of a process by walking the numeric folders of a proc tree. The folder
 * name gives child_processes the pid, and parent_in_stat takes the parent from the text of the
 * stat file in it. Whatever cannot be read becomes an empty optional, which equals no parent, so a
 * failed read drops one entry and not the list.
 */
#include "shell/inherited_children.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace vellumry::shell {

namespace fs = std::filesystem;

namespace {

// The whole text has to be the number: "123" gives 123, while "self" and "12a" give nothing.
std::optional<pid_t> decimal(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<pid_t> parent_in_stat(std::string_view stat) {
  // "<pid> (<name>) <state> <ppid> ..."; the last ')' ends the name.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  // Each call takes its field off the front of `rest`, so the order of calls matters: after "7 (a)
  // b)" the rest " S 1 7" gives "S", then "1".
  const auto field = [&rest]() -> std::string_view {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    return value;
  };
  if (field().size() != 1) return std::nullopt;  // the state: one letter
  return decimal(field());
}

std::vector<pid_t> child_processes(pid_t parent, const fs::path& proc_root) {
  std::vector<pid_t> children;
  std::error_code error;
  for (fs::directory_iterator entries(proc_root, error), end; !error && entries != end;
       entries.increment(error)) {
    const auto pid = decimal(entries->path().filename().native());
    if (!pid) continue;
    std::ifstream file(entries->path() / "stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (parent_in_stat(stat) == parent) children.push_back(*pid);
  }
  // Directory entries come in no fixed order.
  std::sort(children.begin(), children.end());
  return children;
}

}  // namespace vellumry::shell

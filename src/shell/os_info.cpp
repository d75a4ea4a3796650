/*
 * Works out the user's language tag and the facts about the running system, and turns those facts
 * into a script for the page. system_locale chooses the variable and leaves its reading to
 * locale_tag_from_posix; running_os_facts fills the record that os_info_script writes out.
 */
#include "shell/os_info.hpp"

#include <sys/utsname.h>

#include "domain/contracts/json_text.hpp"

namespace vellumry::shell {

// "de_DE.UTF-8" is cut at the dot and becomes "de-DE".
std::optional<std::string> locale_tag_from_posix(std::string_view value) {
  const auto end = value.find_first_of(".@");
  value = value.substr(0, end);
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string tag;
  for (const char c : value) {
    if (c == '_') {
      tag.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      tag.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return tag;
}

std::optional<std::string> system_locale(const EnvironmentLookup& environment) {
  for (const auto name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = environment(name);
    // The first variable that is not empty decides, even when it yields no tag: LC_ALL=C hides
    // LANG=de_DE.UTF-8.
    if (value && !value->empty()) return locale_tag_from_posix(*value);
  }
  return std::nullopt;
}

OsFacts running_os_facts() {
  OsFacts facts;
  utsname name{};
  // If uname fails, both fields keep the defaults of OsFacts.
  if (uname(&name) == 0) {
    facts.version = name.release;
    facts.arch = name.machine;
  }
  return facts;
}

std::string os_info_script(const OsFacts& facts) {
  domain::contracts::JsonTextWriter writer;
  writer.begin_object();
  writer.key("eol").string(facts.eol);
  writer.key("os_type").string(facts.os_type);
  writer.key("platform").string(facts.platform);
  writer.key("family").string(facts.family);
  writer.key("version").string(facts.version);
  writer.key("arch").string(facts.arch);
  writer.key("exe_extension").string(facts.exe_extension);
  writer.end_object();
  // JSON text is a valid script expression; parsing it keeps the values plain data.
  std::string literal;
  // The JSON text is quoted once more, as a string literal for JSON.parse.
  domain::contracts::append_json_string(literal, writer.text());
  // defineProperty leaves the property read-only and freeze does the same for its fields, so page
  // code cannot alter the facts later.
  return "Object.defineProperty(window, '__VELLUMRY_OS__', {value: Object.freeze(JSON.parse(" +
         literal + "))});";
}

}  // namespace vellumry::shell

/*
 * Checks how a POSIX locale name becomes a language tag, which environment variable supplies it,
 * and how facts about the system reach the page as a startup script. Environments are passed in as
 * lookups, so the results do not depend on the machine running the tests.
 */
#include "shell/os_info.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumry::shell {
namespace {

TEST(OsInfoTest, PosixLocaleBecomesALanguageTag) {
  EXPECT_EQ(locale_tag_from_posix("zh_CN.UTF-8"), "zh-CN");
  EXPECT_EQ(locale_tag_from_posix("en_US@euro"), "en-US");
  EXPECT_EQ(locale_tag_from_posix("de"), "de");
  // "C" and "POSIX" name no language, with or without an encoding suffix, so they yield no tag.
  EXPECT_EQ(locale_tag_from_posix("C"), std::nullopt);
  EXPECT_EQ(locale_tag_from_posix("C.UTF-8"), std::nullopt);
  EXPECT_EQ(locale_tag_from_posix("POSIX"), std::nullopt);
  EXPECT_EQ(locale_tag_from_posix(""), std::nullopt);
  EXPECT_EQ(locale_tag_from_posix("en US"), std::nullopt);
}

TEST(OsInfoTest, SystemLocaleTakesTheFirstSetVariable) {
  const auto lookup = [](std::map<std::string, std::string> env) {
    // Captures the map by copy, since the outer parameter is gone by the time the lookup is
    // called.
    return [env](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      return found == env.end() ? std::nullopt : std::optional(found->second);
    };
  };
  // LC_ALL wins over LC_MESSAGES, and that over LANG. An empty value counts as unset, so the
  // search moves on.
  EXPECT_EQ(system_locale(lookup({{"LANG", "en_GB.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}})), "zh-CN");
  EXPECT_EQ(system_locale(lookup({{"LANG", "en_GB.UTF-8"}, {"LC_ALL", ""}})), "en-GB");
  EXPECT_EQ(system_locale(lookup({{"LC_MESSAGES", "fr_FR"}, {"LANG", "en_GB"}})), "fr-FR");
  EXPECT_EQ(system_locale(lookup({})), std::nullopt);
}

TEST(OsInfoTest, StartupScriptDefinesTheFactsAsData) {
  OsFacts facts;
  // This value would end a string literal and run code if it were pasted into the script
  // unescaped.
  facts.version = "6.1.0\"');alert(1);//";
  facts.arch = "x86_64";
  const std::string script = os_info_script(facts);
  // The facts travel as one string literal that the page parses as JSON, never as code.
  const std::string prefix = "Object.defineProperty(window, '__VELLUMRY_OS__', {value: Object.freeze(JSON.parse(";
  const std::string suffix = "))});";
  ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(suffix)) << script;
  const auto literal = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
  // Two parses undo two layers: the first turns the script literal into text, the second reads
  // that text as the object.
  const auto inner = nlohmann::json::parse(literal).get<std::string>();
  const auto object = nlohmann::json::parse(inner);
  EXPECT_EQ(object.at("version"), facts.version);
  EXPECT_EQ(object.at("eol"), "\n");
  EXPECT_EQ(object.at("family"), "unix");
  EXPECT_FALSE(running_os_facts().arch.empty());
}

}  // namespace
}  // namespace vellumry::shell
